// The start of the root child of the elevated modes (configurator, battery
// manager): sudo runs the shell's own program again as root, asking for the
// user's password on its standard input, until the child reports "[STARTED]".
// The dialogue with the user sits behind ElevationUi so that tests can answer
// it without a display. Main thread only.
#ifndef QUILLAREND_ELEVATION_H
#define QUILLAREND_ELEVATION_H

#include <QtCore/QString>

#include <string>
#include <vector>

class ChildProcess;

class ElevationUi {
 public:
  virtual ~ElevationUi() = default;
  // Asks for the password; the empty text when the user cancelled. When the
  // child ends while the question is open, the question closes and
  // *childEnded is set.
  virtual QString askPassword(ChildProcess& child, bool* childEnded) = 0;
  // A warning the user confirms.
  virtual void warn(const QString& text) = 0;
};

enum class ElevationOutcome {
  Started,    // the root child serves; *collected holds its output so far
  Failed,     // exit with status 1
  PlainPath,  // the password attempts are used up: go on as the current user
};

// Starts argv in child and talks to sudo: every password prompt that arrives
// after the last answer asks the user again (after a warning when a password
// was already sent). The password is written to sudo's standard input and
// kept nowhere else. A child that ends with an "[ERR] " line before it has
// started (its server could not start, a plug-in stopped it) has the user
// warned with its message before the outcome is Failed.
ElevationOutcome elevate(ChildProcess& child, const std::vector<std::string>& argv, ElevationUi& ui,
                         QString* collected);

// The dialogue on the desktop: QInputDialog and QMessageBox with the caption.
class DesktopElevationUi : public ElevationUi {
 public:
  explicit DesktopElevationUi(const QString& caption) : caption_(caption) {}
  QString askPassword(ChildProcess& child, bool* childEnded) override;
  void warn(const QString& text) override;

 private:
  QString caption_;
};

namespace elevation {
extern const char kWrongPassword[];
extern const char kAttemptsUsedUp[];
}  // namespace elevation

#endif  // QUILLAREND_ELEVATION_H
