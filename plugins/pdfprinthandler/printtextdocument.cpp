#include "printtextdocument.h"

const char PrintTextDocument::kMissingImage[] = ":/pdfprinthandler/missing-image";

QVariant PrintTextDocument::loadResource(int, const QUrl&) {
  // Registered resources never get here (QTextDocument::resource finds them first).
  return QVariant();
}
