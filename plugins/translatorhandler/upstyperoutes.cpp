/*
 * Answers the catalogue request with the UPS types of the installation and the ports they can be
 * attached to. Catalogue reads the complete lines of upstype.cfg, adds copies for families without
 * a line, and writes each type that passes the family filter together with the settings from that
 * family's description file. It then probes the serial devices and appends those that respond to
 * the fixed USB entry. The files are read anew on each request, so edits show without a restart.
 */
#include "upstyperoutes.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>
#include <QtCore/QUrl>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "serialdevice.h"
#include "familyfiles.h"
#include "korvalentprotocoltranslator.h"
#include "restcall.h"

namespace upstyperoutes {

namespace {

QString RemoveBlanks(QString text) { return text.remove(QLatin1Char(' ')).remove(QLatin1Char('\t')); }

// The keys of section CONST of a description file, with their values as text.
QHash<QString, QString> ConstSection(const QString& path) {
  // An unreadable file gives an empty result, the same as a file without a CONST section.
  QHash<QString, QString> keys;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return keys;
  bool inConst = false;
  while (!file.atEnd()) {
    const QString line = QString::fromLatin1(file.readLine()).trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      // Any other section header switches collecting off again, so a key of the same name under
      // INIT is not picked up.
      inConst = line.compare(QLatin1String("[CONST]"), Qt::CaseInsensitive) == 0;
      continue;
    }
    const int equals = line.indexOf(QLatin1Char('='));
    if (!inConst || equals <= 0 || line.startsWith(QLatin1Char(';'))) continue;
    const QString value = line.mid(equals + 1).trimmed();
    // A "-" marks a setting as not offered, so its key is left out and later lookups find nothing.
    // If a key occurs twice, the last value stands.
    if (value != QLatin1String("-")) keys.insert(line.left(equals).trimmed(), value);
  }
  return keys;
}

// The settings a family offers: all of them while it has no description
// file; else those its file (the disabled copy first) names in CONST.
void FamilySettings(const QString& install, const QString& family, QStringList* charge, QStringList* sensitivity) {
  // File names use two digits: family 4 becomes upscfg04.cfg, while 12 and -1 already have two
  // characters.
  const QString nn = family.size() < 2 ? QStringLiteral("0") + family : family;
  const QString active = install + QStringLiteral("default/upscfg") + nn + QStringLiteral(".cfg");
  const QString disabled = install + QStringLiteral("default/_upscfg") + nn + QStringLiteral(".cfgx");
  if (!QFile::exists(active) && !QFile::exists(disabled)) {
    *charge = QStringList{"CARGABATLO", "CARGABATHI"};
    *sensitivity = QStringList{"SENSVLOW", "SENSLOW", "SENSNORMAL", "SENSHI", "SENSVHI"};
    return;
  }
  const QHash<QString, QString> keys = ConstSection(QFile::exists(disabled) ? disabled : active);
  charge->clear();
  for (const char* name : {"CARGABATLO", "CARGABATHI"}) {
    if (keys.contains(QLatin1String(name))) *charge << QLatin1String(name);
  }
  sensitivity->clear();
  // SENSNORMAL is the reference for the others; without it the list stays empty.
  if (!keys.contains(QStringLiteral("SENSNORMAL"))) return;
  // Neighbouring sensitivities that the UPS does not tell apart are offered once.
  *sensitivity << QStringLiteral("SENSNORMAL");
  QString last = keys.value(QStringLiteral("SENSNORMAL"));
  struct Candidate {
    const char* name;
    bool front;
  };
  // Walks down from normal, then up, comparing each value with the last one accepted. With NORMAL
  // 10, LOW 10, VLOW 8, HI 8 and VHI 12, LOW and HI are dropped. Putting the low ones in front
  // keeps the list ordered from least to most sensitive: SENSVLOW, SENSNORMAL, SENSVHI.
  for (const Candidate& c : {Candidate{"SENSLOW", true}, Candidate{"SENSVLOW", true}, Candidate{"SENSHI", false},
                             Candidate{"SENSVHI", false}}) {
    const auto it = keys.constFind(QLatin1String(c.name));
    if (it == keys.constEnd() || *it == last) continue;
    last = *it;
    if (c.front) {
      sensitivity->prepend(QLatin1String(c.name));
    } else {
      sensitivity->append(QLatin1String(c.name));
    }
  }
}

std::string SettingList(const QStringList& names) {
  std::string out;
  for (const QString& name : names) {
    if (!out.empty()) out += ',';
    out += "{\"id\":" + JsonString(name.toStdString()) + ",\"name\":\"-\"}";
  }
  return "[" + out + "]";
}

// A field that the document writes bare: a whole number, else 0, so that the
// answer stays valid JSON whatever the file holds.
std::string Bare(const QString& field) {
  bool number = false;
  const qlonglong value = field.toLongLong(&number);
  // Printing the parsed number also normalises it: "03" becomes 3, as JSON allows no leading zero.
  return std::to_string(number ? value : 0);
}

bool AnswersModemStatus(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming the controlling terminal of the process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  int lines = 0;
  const bool answers = ::ioctl(fd, TIOCMGET, &lines) == 0;
  ::close(fd);
  return answers;
}

}  // namespace

void Catalogue(RestCall& call) {
  QString query = call.request.url.hasQuery() ? call.request.url.query(QUrl::FullyDecoded) : QString();
  // Reduces the JSON form of the query to the plain one: {"family": "3"} becomes family=3.
  query.remove(QLatin1Char(' ')).remove(QLatin1Char('{')).remove(QLatin1Char('}'));
  query.replace(QLatin1Char(':'), QLatin1Char('=')).remove(QLatin1Char('"'));
  if (!query.isEmpty() && !query.startsWith(QLatin1String("family="))) return call.fail(400);
  // An empty filter means no filtering, so "family=" lists all types.
  const QString filter = query.remove(QStringLiteral("family="));

  const QString install = QFile::decodeName(GetKorvalentPath().c_str());
  QStringList lines;
  QHash<QString, QString> byType;
  QStringList families;
  QFile types(install + QStringLiteral("upstype.cfg"));
  if (types.open(QIODevice::ReadOnly | QIODevice::Text)) {
    while (!types.atEnd()) {
      QString line = QString::fromLatin1(types.readLine()).trimmed();
      const int equals = line.indexOf(QLatin1Char('='));
      if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('/')) ||
          line.startsWith(QLatin1Char('[')) || equals <= 0) {
        continue;
      }
      // Turns the "id = name" start into two ordinary fields, so that one split yields id, name,
      // three program fields and the family at index 5.
      line.replace(QLatin1Char('='), QLatin1Char(';'));
      const QStringList fields = line.split(QLatin1Char(';'));
      if (fields.size() < 6) continue;  // no complete catalogue line
      byType.insert(RemoveBlanks(fields[0]), line);
      lines << line;
      families << RemoveBlanks(fields[5]);
    }
  }
  // Runs after the whole file is read, because a family's own line may come anywhere in it and
  // takes precedence over a copy.
  for (int family = 0; family < 16; ++family) {
    const int owner = familyfiles::TemplateType(family);
    if (owner == 0 || families.contains(QString::number(family))) continue;
    const auto it = byType.constFind(QString::number(owner));
    if (it == byType.constEnd()) continue;  // no template line to copy
    // Keeps everything up to the last semicolon and replaces the family behind it. The copy for
    // family 2 of a type 3 line thus still has id 3.
    lines << it->left(it->lastIndexOf(QLatin1Char(';')) + 1) + QString::number(family);
  }

  std::string typeList;
  for (const QString& line : lines) {
    QStringList f = line.split(QLatin1Char(';'));
    for (QString& field : f) field = field.trimmed();
    // Compared as text, so a filter of "03" does not find family 3.
    if (!filter.isEmpty() && RemoveBlanks(f[5]) != filter) continue;
    QStringList charge, sensitivity;
    FamilySettings(install, RemoveBlanks(f[5]), &charge, &sensitivity);
    std::string item = "{";
    Members type(item);
    type.raw("id", Bare(f[0]));
    type.text("name", f[1].toLatin1().toStdString());
    type.text("libname", f[2].toLatin1().toStdString());
    type.raw("family", Bare(f[5]));
    type.text("korconfig", f[3].toLatin1().toStdString());
    type.text("korclient", f[4].toLatin1().toStdString());
    type.raw("bcharge", SettingList(charge));
    type.raw("linesens", SettingList(sensitivity));
    item += '}';
    if (!typeList.empty()) typeList += ',';
    typeList += item;
  }

  std::string ports = "{\"type\":\"usb\",\"devname\":\"\",\"libname\":\"hidlink\",\"number\":0}";
  // Devices are numbered from 1 but named from 0: number 1 is reported as /dev/ttyS0.
  for (int n = 1; n <= 16; ++n) {
    if (!AnswersModemStatus(SerialDevicePath(n))) continue;
    ports += ",{\"type\":\"rs232\",\"devname\":\"/dev/ttyS" + std::to_string(n - 1) +
             "\",\"libname\":\"rs232\",\"number\":" + std::to_string(n) + "}";
  }
  // The catalogue was decoded as Latin-1 and its names were put into the text as Latin-1 bytes, so
  // the answer must be handed over in that encoding for accented names to survive.
  call.answerLatin1("{\"types\":[" + typeList + "],\"ports\":[" + ports + "]}");
}

}  // namespace upstyperoutes
