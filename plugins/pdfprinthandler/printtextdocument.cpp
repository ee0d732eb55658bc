/*
 * Answers picture lookups that find nothing registered with one shared in-memory image, and
 * lookups of other kinds with nothing.
 */
#include "printtextdocument.h"

#include <QtGui/QColor>

const char PrintTextDocument::kMissingImage[] = ":/pdfprinthandler/missing-image";

const QImage& PrintTextDocument::missingPictureMark() {
  static const QImage mark = [] {
    QImage icon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-16.png"));
    if (icon.isNull()) {
      icon = QImage(16, 16, QImage::Format_ARGB32);
      // A new QImage starts with uninitialised pixels, so without this fill the square would show
      // garbage.
      icon.fill(Qt::transparent);
    }
    return icon;
  }();
  return mark;
}

QVariant PrintTextDocument::loadResource(int type, const QUrl&) {
  // Registered resources never get here (QTextDocument::resource finds them first).
  if (type == QTextDocument::ImageResource) return missingPictureMark();
  // Falling back to the base class here would read the named file.
  return QVariant();
}
