// Diagnostic lines of the shell. They go to Qt's debug output in the layout
// the shell's relay reader expects: every item followed by one blank, text
// values in double quotes (nothing escaped), one message per line. In the root
// child this output is the channel the GUI process reads: a Diag line never
// holds a relay marker (they are stripped), marker lines are written by
// relay::RelayLine alone.
#ifndef QUILLAREND_DIAG_H
#define QUILLAREND_DIAG_H

#include <QtCore/QString>

class Diag {
 public:
  Diag() = default;
  ~Diag();
  Diag(const Diag&) = delete;
  Diag& operator=(const Diag&) = delete;

  // A literal item, written as it is.
  Diag& operator<<(const char* literal);
  // A text value, written in double quotes.
  Diag& operator<<(const QString& value);
  Diag& operator<<(long long number);

  // The text with every relay marker removed, so that it can never be taken
  // for a marker line however it was built.
  static QString outside(QString text);

 private:
  QString line_;
};

#endif  // QUILLAREND_DIAG_H
