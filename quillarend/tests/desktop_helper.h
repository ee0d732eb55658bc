// A desktop for the shell's GUI tests: a virtual X display (Xvfb on a free
// display number) with a window manager (openbox) and a tray host (trayer),
// all stopped when the session goes away; screenshots and window lookups
// through Xlib; keys and clicks through xdotool; and the desktop user the
// shell runs as (nobody when the tests run as root, since a shell that runs as
// root serves headless).
#ifndef QUILLAREND_TESTS_DESKTOP_HELPER_H
#define QUILLAREND_TESTS_DESKTOP_HELPER_H

#include <sys/types.h>

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QImage>

#include <functional>
#include <map>
#include <string>

#include "shell_helper.h"

namespace qltest {

// Polls cond every 50 ms until it holds or timeoutMs have passed.
bool waitFor(const std::function<bool()>& cond, int timeoutMs = kReadyMs);

class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Empty when everything runs; else what failed.
  const QString& error() const { return error_; }
  // ":<n>"
  const QString& display() const { return display_; }
  int width() const { return 1280; }
  int height() const { return 800; }

  QImage screenshot();
  // Saves a screenshot under dir/name.png (and, when QL_SCREENSHOT_DIR is
  // set, there too, for a person to look at).
  QImage saveScreenshot(const QString& dir, const QString& name);

  // Viewable top-level client windows whose name is exactly name.
  QList<unsigned long> windowsNamed(const QString& name);
  // Viewable windows of the client whose WM_CLASS instance is instance (tray
  // icons, menus and notices included).
  QList<unsigned long> windowsOfClass(const QString& instance);
  // The first viewable window named name within timeoutMs; 0 when none.
  unsigned long waitForWindow(const QString& name, int timeoutMs = kReadyMs);
  // The client area in root coordinates.
  QRect geometry(unsigned long window);
  bool viewable(unsigned long window);
  // _NET_WM_WINDOW_OPACITY of the window (0xffffffff when not set).
  quint32 opacity(unsigned long window);
  // Whether an atom list property holds the atom, for example "_NET_WM_STATE"
  // and "_NET_WM_STATE_ABOVE".
  bool hasAtom(unsigned long window, const char* property, const char* atom);
  // Fixed size: WM_NORMAL_HINTS minimum and maximum both equal to size.
  bool fixedSize(unsigned long window, const QSize& size);
  // WM_STATE of a client window: 1 normal, 3 iconic (minimised), 0 withdrawn
  // (hidden), -1 when the window manager has set none.
  int wmState(unsigned long window);
  // Asks the window to close as a window manager's close button does.
  void requestClose(unsigned long window);

  // Runs xdotool with args on this display; true on exit status 0.
  bool xdotool(const QStringList& args);

 private:
  pid_t startOn(const std::vector<std::string>& argv);
  // Starts Xvfb (xvfb_) and returns the display number it names; empty, with what went
  // wrong in problem, when it does not (then it is stopped).
  QByteArray startXvfb(QString* problem);
  QString error_;
  QString display_;
  void* x_ = nullptr;  // Display*
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  pid_t tray_ = -1;
};

// Counts what happens to one client window, on a connection of its own: its
// map and unmap events, and the configure events that the window manager sends
// it (one for every request to restack it that it takes, a raise among them).
class WindowEvents {
 public:
  WindowEvents(const QString& display, unsigned long window);
  ~WindowEvents();
  WindowEvents(const WindowEvents&) = delete;
  WindowEvents& operator=(const WindowEvents&) = delete;

  // Reads every event that has come so far into the counts.
  void poll();
  int maps() const { return maps_; }
  int unmaps() const { return unmaps_; }
  int raises() const { return raises_; }

 private:
  void* x_ = nullptr;  // Display*
  unsigned long window_;
  int maps_ = 0;
  int unmaps_ = 0;
  int raises_ = 0;
};

// The desktop user: nobody when the tests run as root, else the test's own user.
uid_t desktopUid();
gid_t desktopGid();
// Makes dir and its parents up to (excluding) stopAt reachable by the desktop user.
void openForDesktopUser(const QString& path);
// Gives path (recursively) to the desktop user.
void giveToDesktopUser(const QString& path);

// The processes whose command line starts with the given arguments; their
// ids and real user ids.
struct ProcessInfo {
  pid_t pid;
  uid_t uid;
};
QList<ProcessInfo> processesRunning(const QStringList& commandStart);

}  // namespace qltest

#endif  // QUILLAREND_TESTS_DESKTOP_HELPER_H
