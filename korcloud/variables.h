// Measured and nominal values of a UPS in the cloud device record ("vars").
// Floats are written as numbers of six significant digits; an empty sample
// vector is left out of the JSON form.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QVector>

// A plain value holder: the setters store what they are given without a range check, and toJson
// writes whatever is there at that moment. There is no lock, so threads that share an object must
// bring their own. A new field also needs a line in toJson, whose list is written by hand, and an
// initializer here, since clear goes back to the initial values.
class Variables {
 public:
  Variables() = default;
  // Lets a derived object be deleted through a Variables pointer. With this and the copy
  // operations declared, no move operations are generated, so a move falls back to a copy.
  virtual ~Variables() = default;
  Variables(const Variables&) = default;
  Variables& operator=(const Variables&) = default;

  // Back to the values of a new record (family and model -1, the rest 0 or empty).
  void clear() { *this = Variables(); }
  QJsonObject toJson() const;

  int getFamily() const { return family_; }
  void setFamily(int v) { family_ = v; }
  int getModel() const { return model_; }
  void setModel(int v) { model_ = v; }
  QString getName() const { return name_; }
  void setName(const QString& v) { name_ = v; }
  QString getVersion() const { return version_; }
  void setVersion(const QString& v) { version_ = v; }
  float getVInput() const { return vInput_; }
  void setVInput(float v) { vInput_ = v; }
  float getVOutput() const { return vOutput_; }
  void setVOutput(float v) { vOutput_ = v; }
  float getIOutput() const { return iOutput_; }
  void setIOutput(float v) { iOutput_ = v; }
  float getPOutput() const { return pOutput_; }
  void setPOutput(float v) { pOutput_ = v; }
  float getFOutput() const { return fOutput_; }
  void setFOutput(float v) { fOutput_ = v; }
  float getVBattery() const { return vBattery_; }
  void setVBattery(float v) { vBattery_ = v; }
  float getCBattery() const { return cBattery_; }
  void setCBattery(float v) { cBattery_ = v; }
  float getTemperature() const { return temperature_; }
  void setTemperature(float v) { temperature_ = v; }
  int getIcBattery() const { return icBattery_; }
  void setIcBattery(int v) { icBattery_ = v; }
  int getShutdownTimer() const { return shutdownTimer_; }
  void setShutdownTimer(int v) { shutdownTimer_ = v; }
  int getPowerOnTimer() const { return powerOnTimer_; }
  void setPowerOnTimer(int v) { powerOnTimer_ = v; }
  int getPowerOffTimer() const { return powerOffTimer_; }
  void setPowerOffTimer(int v) { powerOffTimer_ = v; }
  // Returned by value, but QVector shares its data until one side writes, so the caller gets a
  // cheap snapshot that later setter calls do not change.
  QVector<float> getSampVInput() const { return sampVInput_; }
  void setSampVInput(const QVector<float>& v) { sampVInput_ = v; }
  QVector<float> getSampVOutput() const { return sampVOutput_; }
  void setSampVOutput(const QVector<float>& v) { sampVOutput_ = v; }
  QVector<float> getSampIOutput() const { return sampIOutput_; }
  void setSampIOutput(const QVector<float>& v) { sampIOutput_ = v; }
  float getNominalVInput() const { return nominalVInput_; }
  void setNominalVInput(float v) { nominalVInput_ = v; }
  float getNominalVOutput() const { return nominalVOutput_; }
  void setNominalVOutput(float v) { nominalVOutput_ = v; }
  float getNominalPOutput() const { return nominalPOutput_; }
  void setNominalPOutput(float v) { nominalPOutput_ = v; }
  float getNominalFOutput() const { return nominalFOutput_; }
  void setNominalFOutput(float v) { nominalFOutput_ = v; }
  float getNominalVBattery() const { return nominalVBattery_; }
  void setNominalVBattery(float v) { nominalVBattery_ = v; }

 private:
  // Starts at -1 so that 0 can be told from a value not set; toJson writes the -1 out like any
  // other number.
  int family_ = -1;
  int model_ = -1;
  QString name_;
  QString version_;
  // Starts at 0, so in the JSON a reading of 0 and one not yet set look the same.
  float vInput_ = 0;
  float vOutput_ = 0;
  float iOutput_ = 0;
  float pOutput_ = 0;
  float fOutput_ = 0;
  float vBattery_ = 0;
  float cBattery_ = 0;
  float temperature_ = 0;
  int icBattery_ = 0;
  int shutdownTimer_ = 0;
  int powerOnTimer_ = 0;
  int powerOffTimer_ = 0;
  // Nothing keeps the three sample vectors at one length, and each is left out of the JSON on its
  // own.
  QVector<float> sampVInput_;
  QVector<float> sampVOutput_;
  QVector<float> sampIOutput_;
  float nominalVInput_ = 0;
  float nominalVOutput_ = 0;
  float nominalPOutput_ = 0;
  float nominalFOutput_ = 0;
  float nominalVBattery_ = 0;
};
