// The rich-text document that every part of a print (content, page header, page
// footer) is laid out in. Used by PDFPrintHandler and ITMLRenderer.
//
// A plain QTextDocument reads any picture or style sheet that its markup names
// and nobody registered straight from the local disk (relative names, absolute
// paths, file: URLs). Print templates come from HTTP requests, so this document
// shows only what the renderer registered with addResource: every other lookup
// comes back empty.
#ifndef PDFPRINTHANDLER_PRINTTEXTDOCUMENT_H
#define PDFPRINTHANDLER_PRINTTEXTDOCUMENT_H

#include <QtGui/QTextDocument>

class PrintTextDocument : public QTextDocument {
 public:
  using QTextDocument::QTextDocument;

  // A source of the markup that no renderer registered: the document draws its
  // missing-image mark. Lives in Qt's resource system, so the rich-text engine's
  // last-resort "load it as a file" step cannot reach the disk either.
  static const char kMissingImage[];

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
};

#endif  // PDFPRINTHANDLER_PRINTTEXTDOCUMENT_H
