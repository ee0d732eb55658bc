// Qt's headers come before Xlib's, whose macros (Bool, Status) clash with them.
#include "desktop_helper.h"

#include "procstat.h"
#include "shell_helper.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

// Gives the tests a virtual desktop of their own and reads its windows over a plain Xlib
// connection. The XSession constructor starts Xvfb, connects to the display it names, then starts
// the window manager and the tray; a failure on the way ends up in error_. The window queries
// share that connection and mostly walk the window tree or read properties, while WindowEvents
// opens a second connection to count what happens to one window. The remaining functions prepare
// files for the account the desktop programs run under and find processes by command line.
extern char** environ;

namespace qltest {

namespace {

constexpr uid_t kNobody = 65534;

Display* dpy(void* x) { return static_cast<Display*>(x); }

// A window can vanish between being listed and being queried. Xlib's default handler would end the
// process on the resulting error; with this one the query merely reports failure to its caller.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// Asks with SIGTERM, polls for up to about 2 s (100 times 20 ms), then kills. Either way the child
// is reaped. Zero and negative ids are turned away first because kill() would take them as process
// groups or as every process.
void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    QThread::msleep(20);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME, read as Latin-1. The length
// 1024 counts 32-bit units, so up to 4096 bytes of the name are read.
QString windowName(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  QString name;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    name = QString::fromUtf8(reinterpret_cast<char*>(data), static_cast<int>(count));
    XFree(data);
    return name;
  }
  char* plain = nullptr;
  if (XFetchName(d, w, &plain) && plain) {
    name = QString::fromLatin1(plain);
    XFree(plain);
  }
  return name;
}

// The instance is the first of the two strings in WM_CLASS. Xlib allocates both, so both are freed
// although one is used; a window without the property gives an empty string.
QString classInstance(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return QString();
  const QString instance = QString::fromLatin1(hint.res_name ? hint.res_name : "");
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return instance;
}

// Depth first, a window before its children, so an outer match precedes the matches inside it. If
// a window disappears during the walk, XQueryTree fails and only that branch ends.
void collect(Display* d, Window w, const std::function<bool(Window)>& match, QList<unsigned long>* out) {
  if (match(w)) out->append(w);
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) collect(d, children[i], match, out);
  if (children) XFree(children);
}

// The 32-bit items of a window property of the given type (Xlib hands them
// over as longs); empty when the property is missing.
QList<unsigned long> longProperty(Display* d, Window w, const char* name, Atom type, long maxItems) {
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  QList<unsigned long> items;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, maxItems, False, type, &actualType, &format, &count,
                         &after, &data) == Success && data) {
    const auto* values = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) items << values[i];
  }
  if (data) XFree(data);
  return items;
}

// IsViewable requires all ancestors to be mapped too, so a mapped window inside an unmapped frame
// does not count.
bool isViewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

}  // namespace

// Blocks the calling thread between checks and runs no Qt event loop, so the condition must not
// depend on events being delivered there. The last check after the deadline catches a change
// during the final sleep, and makes a time-out of 0 still test once.
bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < timeoutMs) {
    if (cond()) return true;
    QThread::msleep(50);
  }
  return cond();
}

pid_t XSession::startOn(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  // The raw pointers point into the strings of args, so they are taken only once that vector is
  // complete; the same holds for env below.
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string displayVar = "DISPLAY=" + display_.toStdString();
  // The session's DISPLAY goes in and an inherited one is left out of the copy, so the program
  // cannot see two values. All of this is built before the fork, leaving the child only plain
  // system calls to make.
  std::vector<std::string> env{displayVar};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> rawEnv;
  for (auto& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(raw[0], raw.data(), rawEnv.data());
    ::_exit(127);
  }
  // The parent does not learn here whether the program could be executed: a failed execve shows up
  // later as exit status 127.
  return pid;
}

// Returns the display number as text, such as "99", or an empty array with *problem filled. On
// success xvfb_ holds the running server; on failure after the fork the child is stopped and xvfb_
// is reset, so the method can be called again.
QByteArray XSession::startXvfb(QString* problem) {
  char logName[] = "/tmp/korxvfb-XXXXXX";
  const int log = ::mkostemp(logName, O_CLOEXEC);
  if (log < 0) {
    *problem = QStringLiteral("no file for its messages");
    return {};
  }
  ::unlink(logName);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(log);
    *problem = QStringLiteral("pipe");
    return {};
  }
  xvfb_ = ::fork();
  if (xvfb_ == 0) {
    // The pipe's write end becomes descriptor 3 without close-on-exec (dup2 onto itself
    // would keep that flag).
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(log, 2);
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
            "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  QByteArray number;
  QElapsedTimer clock;
  clock.start();
  bool ended = false;
  // Ends at the newline after the number, at the end of the pipe, or after 90 s. Polling in slices
  // of 500 ms keeps the deadline checked while nothing arrives.
  while (!number.endsWith('\n') && clock.elapsed() < 90000) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char c;
    // A read of 0 bytes means the server has gone. That can be seen only because the parent closed
    // its own copy of the write end above.
    if (::read(fds[0], &c, 1) != 1) {
      ended = true;
      break;
    }
    number.append(c);
  }
  ::close(fds[0]);
  if (number.endsWith('\n')) {
    ::close(log);
    return number.trimmed();
  }
  *problem = ended ? QStringLiteral("it ended before it named its display")
                   : QStringLiteral("no display named within 90 s; its threads:\n%1")
                         .arg(QString::fromStdString(korinst::DescribeThreads(xvfb_)));
  stopProcess(xvfb_);
  // Keeps the destructor from signalling a process id that has already been reaped.
  xvfb_ = -1;
  // The log file has no name any more, but its descriptor still leads to it. Opening it through
  // /proc starts reading at the beginning, whereas the descriptor itself shares its offset with
  // the server that wrote to it.
  const QByteArray messages = readFile(QStringLiteral("/proc/self/fd/%1").arg(log));
  ::close(log);
  *problem += QStringLiteral("; its messages: ") + QString::fromLocal8Bit(messages.right(2000));
  return {};
}

XSession::XSession() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/trayer", "/usr/bin/xdotool"}) {
    if (!QFileInfo(QString::fromLatin1(tool)).isExecutable()) {
      error_ = QStringLiteral("missing %1 (scripts/deps.sh installs it)").arg(QString::fromLatin1(tool));
      return;
    }
  }
  // Xvfb writes its display number once it listens; on two busy cores that can take
  // a while. One that has not named it in 90 s is stopped and started once more; what
  // went wrong (its state, its own messages) is reported either way.
  QString first;
  QByteArray number = startXvfb(&first);
  if (number.isEmpty()) {
    QString second;
    number = startXvfb(&second);
    if (number.isEmpty()) {
      error_ = QStringLiteral("Xvfb, first start: ") + first + QStringLiteral("\nXvfb, second start: ") + second;
      return;
    }
    std::fprintf(stderr, "Xvfb started at the second try; the first: %s\n", first.toLocal8Bit().constData());
  }
  display_ = QLatin1Char(':') + QString::fromLatin1(number);
  // The handler applies to the whole process, not just to this connection.
  XSetErrorHandler(ignoreXErrors);
  x_ = XOpenDisplay(display_.toLatin1().constData());
  if (!x_) {
    error_ = QStringLiteral("cannot open ") + display_;
    return;
  }
  Display* d = dpy(x_);
  wm_ = startOn({"/usr/bin/openbox"});
  // A window manager that follows the EWMH standard puts this property on the root window, holding
  // one window id. Waiting for it means the tray and later windows meet a running manager.
  const bool wmUp = waitFor([&] {
    return longProperty(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).size() == 1;
  });
  tray_ = startOn({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                   "120", "--height", "24", "--SetDockType", "true"});
  const Atom traySelection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
  // A system tray announces itself by owning this selection for screen 0; until then, icons have
  // nowhere to dock.
  const bool trayUp = waitFor([&] { return XGetSelectionOwner(d, traySelection) != None; });
  if (!wmUp || !trayUp) error_ = wmUp ? QStringLiteral("trayer did not start") : QStringLiteral("openbox did not start");
}

// The connection is closed while Xvfb still runs, because Xlib ends the whole process when it
// finds its server gone. Hence the server is stopped last.
XSession::~XSession() {
  stopProcess(tray_);
  stopProcess(wm_);
  if (x_) XCloseDisplay(dpy(x_));
  stopProcess(xvfb_);
}

QImage XSession::screenshot() {
  Display* d = dpy(x_);
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width()),
                            static_cast<unsigned>(height()), AllPlanes, ZPixmap);
  QImage out(width(), height(), QImage::Format_RGB32);
  if (!image) return out;
  // XGetPixel deals with the image's byte order. The top byte is set because Format_RGB32 expects
  // it to be 0xff: pixel 0x336699 is stored as 0xff336699.
  for (int y = 0; y < height(); ++y)
    for (int x = 0; x < width(); ++x) out.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y)) | 0xff000000u);
  XDestroyImage(image);
  return out;
}

// Writes name.png into dir, and a second copy into the folder named by QL_SCREENSHOT_DIR when that
// is set.
QImage XSession::saveScreenshot(const QString& dir, const QString& name) {
  const QImage image = screenshot();
  image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
  const QByteArray human = qgetenv("QL_SCREENSHOT_DIR");
  if (!human.isEmpty()) image.save(QString::fromLocal8Bit(human) + QLatin1Char('/') + name + QStringLiteral(".png"));
  return image;
}

QList<unsigned long> XSession::windowsNamed(const QString& name) {
  Display* d = dpy(x_);
  QList<unsigned long> found;
  // The whole tree is searched, since a window manager usually puts a program's window inside a
  // frame of its own, below the root's direct children.
  collect(d, DefaultRootWindow(d), [&](Window w) { return windowName(d, w) == name && isViewable(d, w); }, &found);
  return found;
}

QList<unsigned long> XSession::windowsOfClass(const QString& instance) {
  Display* d = dpy(x_);
  QList<unsigned long> found;
  collect(d, DefaultRootWindow(d), [&](Window w) { return classInstance(d, w) == instance && isViewable(d, w); },
          &found);
  return found;
}

// Returns the first match in tree order, or 0 when none became viewable in time.
unsigned long XSession::waitForWindow(const QString& name, int timeoutMs) {
  unsigned long window = 0;
  waitFor([&] {
    const QList<unsigned long> found = windowsNamed(name);
    window = found.isEmpty() ? 0 : found.first();
    return window != 0;
  }, timeoutMs);
  return window;
}

QRect XSession::geometry(unsigned long window) {
  Display* d = dpy(x_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a)) return QRect();
  // The attributes give a position relative to the parent, which may be a frame. Translating the
  // window's own corner gives root coordinates: a window at (1, 20) in a frame at (100, 50) yields
  // (101, 70).
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return QRect(x, y, a.width, a.height);
}

bool XSession::viewable(unsigned long window) { return isViewable(dpy(x_), window); }

quint32 XSession::opacity(unsigned long window) {
  const QList<unsigned long> value = longProperty(dpy(x_), window, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL, 1);
  // A window without the property counts as fully opaque, which is the value 0xffffffff.
  return value.isEmpty() ? 0xffffffffu : static_cast<quint32>(value.first());
}

bool XSession::hasAtom(unsigned long window, const char* property, const char* atom) {
  Display* d = dpy(x_);
  return longProperty(d, window, property, XA_ATOM, 64).contains(XInternAtom(d, atom, False));
}

// Gives the ICCCM state number, 1 for normal and 3 for iconic, or -1 when the window has no
// WM_STATE.
int XSession::wmState(unsigned long window) {
  Display* d = dpy(x_);
  const QList<unsigned long> state = longProperty(d, window, "WM_STATE", XInternAtom(d, "WM_STATE", False), 2);
  return state.isEmpty() ? -1 : static_cast<int>(state.first());
}

bool XSession::fixedSize(unsigned long window, const QSize& size) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(dpy(x_), window, &hints, &supplied)) return false;
  // The minimum and maximum fields mean something only when their flags are set, so both flags are
  // checked before the sizes.
  return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == size.width() &&
         hints.max_width == size.width() && hints.min_height == size.height() && hints.max_height == size.height();
}

// Sends the message a window manager sends when the close button is pressed, so the program may
// still refuse or ask. It returns without waiting for the window to go; the flush is needed
// because Xlib would otherwise keep the event in its buffer.
void XSession::requestClose(unsigned long window) {
  Display* d = dpy(x_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

// Waits for the tool to finish; a non-zero exit, a signal or a failed start (127) gives false.
bool XSession::xdotool(const QStringList& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  for (const QString& a : args) argv.push_back(a.toStdString());
  const pid_t pid = startOn(argv);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

WindowEvents::WindowEvents(const QString& display, unsigned long window) : window_(window) {
  x_ = XOpenDisplay(display.toLatin1().constData());
  if (!x_) return;
  Display* d = dpy(x_);
  XSelectInput(d, window, StructureNotifyMask);
  // Makes sure the server has taken note of the selection before the constructor returns, so
  // changes made right afterwards are counted.
  XSync(d, False);
}

WindowEvents::~WindowEvents() {
  if (x_) XCloseDisplay(dpy(x_));
}

void WindowEvents::poll() {
  if (!x_) return;
  Display* d = dpy(x_);
  // Fetches everything the server has sent up to now; the loop then empties the queue without
  // blocking.
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify && event.xmap.window == window_) ++maps_;
    if (event.type == UnmapNotify && event.xunmap.window == window_) ++unmaps_;
    // Counts only ConfigureNotify events that another client sent with XSendEvent; those the
    // server generates itself for a real move or resize are left out.
    if (event.type == ConfigureNotify && event.xconfigure.send_event && event.xconfigure.window == window_) ++raises_;
  }
}

// Root stands in for an ordinary user by taking id 65534; any other user stays who they are.
uid_t desktopUid() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }
gid_t desktopGid() { return ::geteuid() == 0 ? kNobody : ::getegid(); }

void openForDesktopUser(const QString& path) {
  QString dir = QFileInfo(path).absoluteFilePath();
  while (!dir.isEmpty() && dir != QLatin1String("/")) {
    struct stat st;
    const QByteArray native = QFile::encodeName(dir);
    // Adds read and execute for group and others and keeps the bits already there, so 0700 becomes
    // 0755. Each parent folder gets the same, because one closed folder on the way would block
    // access to path.
    if (::stat(native.constData(), &st) == 0) ::chmod(native.constData(), (st.st_mode & 07777) | 0055);
    dir = QFileInfo(dir).path();
  }
}

// Does nothing unless run as root. It stops at the first entry whose owner cannot be changed,
// leaving those after it as they were.
void giveToDesktopUser(const QString& path) {
  if (::geteuid() != 0) return;
  const QByteArray top = QFile::encodeName(path);
  if (::chown(top.constData(), desktopUid(), desktopGid()) != 0) return;
  QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QByteArray native = QFile::encodeName(it.next());
    // lchown changes a symbolic link itself and not the file it points to.
    if (::lchown(native.constData(), desktopUid(), desktopGid()) != 0) return;
  }
}

// Matches processes whose leading arguments equal commandStart; further arguments are ignored. A
// process that ends during the scan is skipped when its files cannot be opened.
QList<ProcessInfo> processesRunning(const QStringList& commandStart) {
  QList<ProcessInfo> found;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric) continue;
    QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> args = cmdline.readAll().split('\0');
    bool match = args.size() >= commandStart.size();
    for (int i = 0; match && i < commandStart.size(); ++i) match = QString::fromLocal8Bit(args[i]) == commandStart[i];
    if (!match) continue;
    QFile status(QStringLiteral("/proc/") + entry + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (!line.startsWith("Uid:")) continue;
      // The line lists real, effective, saved and file system ids in that order, so "Uid: 1000 0 0
      // 0" yields 1000, the real one.
      found.append({pid, static_cast<uid_t>(line.mid(4).simplified().split(' ').value(0).toUInt())});
    }
  }
  return found;
}

}  // namespace qltest
