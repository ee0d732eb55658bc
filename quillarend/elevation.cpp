#include "elevation.h"

#include <signal.h>

#include <QtCore/QTimer>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>

#include "childprocess.h"
#include "diag.h"
#include "relay.h"

namespace elevation {
const char kWrongPassword[] = "Nao foi possivel entrar, verifique se a senha digitada esta correta";
const char kAttemptsUsedUp[] = "Nao foi possivel entrar, tentativas de senha esgotadas";
}  // namespace elevation

namespace {

// How often an open password question looks whether sudo has gone away.
constexpr int kChildCheckMs = 200;

QString latin1UpToNul(const QByteArray& bytes) {
  const int nul = bytes.indexOf('\0');
  return QString::fromLatin1(nul >= 0 ? bytes.left(nul) : bytes);
}

}  // namespace

ElevationOutcome elevate(ChildProcess& child, const std::vector<std::string>& argv, ElevationUi& ui,
                         QString* collected) {
  collected->clear();
  if (!child.start(argv)) return ElevationOutcome::Failed;
  bool answered = false;
  bool warned = false;
  bool cancelled = false;
  // A prompt counts only when it arrives after the last answer: the output
  // keeps every earlier one.
  int answeredAt = 0;
  for (;;) {
    if (child.waitForOutputOrEnd(1000)) break;
    collected->append(latin1UpToNul(child.readAvailable()));
    if (collected->contains(QLatin1String("[STARTED]"))) return ElevationOutcome::Started;
    if (collected->indexOf(QLatin1String("[sudo]"), answeredAt) < 0) continue;
    if (answered) {
      ui.warn(QString::fromLatin1(elevation::kWrongPassword));
      warned = true;
    }
    bool childEnded = false;
    QString password = ui.askPassword(child, &childEnded);
    if (childEnded) break;
    answeredAt = collected->size();
    if (password.isEmpty()) {
      cancelled = true;
      break;
    }
    QByteArray line = password.toLatin1() + '\n';
    child.writeInput(line);
    line.fill('\0');
    password.fill(QLatin1Char('\0'));
    answered = true;
  }
  // What the child wrote before it ended: its last lines may be the reason.
  collected->append(latin1UpToNul(child.readAvailable()));
  // sudo gave up after wrong passwords (it said so after the last answer):
  // the shell goes on without root rights.
  const bool saidMore = collected->size() > answeredAt || child.hasUnreadOutput();
  // sudo may still wait for a password: its input closes, and it ends.
  child.closeInput();
  if (!child.waitForEnd(5000)) child.signal(SIGTERM);
  if (warned && saidMore) {
    if (!cancelled) ui.warn(QString::fromLatin1(elevation::kAttemptsUsedUp));
    return ElevationOutcome::PlainPath;
  }
  // The root child's own reason (another program holds the port, most often)
  // would otherwise reach no one: the desktop process just ended.
  const QString error = relay::errorMessage(*collected);
  if (!error.isEmpty()) ui.warn(error);
  return ElevationOutcome::Failed;
}

QString DesktopElevationUi::askPassword(ChildProcess& child, bool* childEnded) {
  QInputDialog dialog(nullptr);
  dialog.setWindowTitle(caption_);
  dialog.setLabelText(QStringLiteral("Este programa requer privilegios administrativos.\n"
                                     "Digite a sua senha para elevar a permissao de execucao"));
  dialog.setTextEchoMode(QLineEdit::Password);
  dialog.setTextValue(QString());
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
    if (child.hasEnded()) {
      *childEnded = true;
      dialog.reject();
    }
  });
  watch.start(kChildCheckMs);
  Diag() << "password question";
  const bool accepted = dialog.exec() == QDialog::Accepted;
  QString text = accepted ? dialog.textValue() : QString();
  dialog.setTextValue(QString());
  return text;
}

void DesktopElevationUi::warn(const QString& text) {
  Diag() << "warning: " << text;
  QMessageBox::warning(nullptr, caption_, text, QMessageBox::Ok);
}
