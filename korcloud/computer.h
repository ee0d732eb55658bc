// The computer record that the connector puts for each monitor server that
// answers the version request: the server computer's operating system and the
// server version.
#pragma once

#include <QJsonObject>
#include <QString>

class Computer {
 public:
  Computer() = default;
  virtual ~Computer() = default;
  Computer(const Computer&) = default;
  Computer& operator=(const Computer&) = default;

  QString getId() const { return id_; }
  void setId(const QString& v) { id_ = v; }
  QString getName() const { return name_; }
  void setName(const QString& v) { name_ = v; }
  QString getOs() const { return os_; }
  void setOs(const QString& v) { os_ = v; }
  QString getVer() const { return ver_; }
  void setVer(const QString& v) { ver_ = v; }
  // All four empty.
  void clear() { *this = Computer(); }

  QJsonObject toJson() const {
    QJsonObject json;
    json.insert(QStringLiteral("id"), id_);
    json.insert(QStringLiteral("name"), name_);
    json.insert(QStringLiteral("os"), os_);
    json.insert(QStringLiteral("ver"), ver_);
    return json;
  }

 private:
  QString id_;
  QString name_;
  QString os_;
  QString ver_;
};
