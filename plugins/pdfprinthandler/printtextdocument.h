// The rich-text document that every part of a print (content, page header, page
// footer) is laid out in. Used by PDFPrintHandler and ITMLRenderer.
//
// A plain QTextDocument reads any picture or style sheet that its markup names
// and nobody registered straight from the local disk (relative names, absolute
// paths, file: URLs); when the document itself finds nothing, Qt's picture
// handler still opens the name as a file. Print templates come from HTTP
// requests, so this document shows only what the renderer registered with
// addResource: every other picture is the missing-picture mark, and every other
// style sheet is empty.
#ifndef PDFPRINTHANDLER_PRINTTEXTDOCUMENT_H
#define PDFPRINTHANDLER_PRINTTEXTDOCUMENT_H

#include <QtGui/QImage>
#include <QtGui/QTextDocument>

class PrintTextDocument : public QTextDocument {
 public:
  using QTextDocument::QTextDocument;

  // The source the renderer writes for a picture it has nothing to show for; no
  // renderer registers it, so the document draws the missing-picture mark.
  static const char kMissingImage[];

  // The mark drawn for every picture that was not registered: Qt's own mark for
  // a picture it cannot find (from Qt's resources, never the disk), or a blank
  // square where Qt's widget resources are not loaded. Never a null image: the
  // picture handler would then open the name as a file.
  static const QImage& missingPictureMark();

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
};

#endif  // PDFPRINTHANDLER_PRINTTEXTDOCUMENT_H
