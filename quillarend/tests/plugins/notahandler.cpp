// A well-formed Qt plug-in whose root object does not implement the shell's
// interface: the shell must skip it.
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

class NotAHandler : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.korvalent.tests.SomethingElse/1.0")
};

#include "notahandler.moc"
