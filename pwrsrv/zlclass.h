// Whole-file gzip compression and decompression for the file transfers of the
// monitor server and of the client library: a file travels as the gzip of its
// whole content. Both deliverables carry this unit.
//
// Only regular files are read (a FIFO or device as source is refused instead of
// blocking), and a destination is replaced as a whole: the output goes to a
// temporary file beside it and is renamed into place only once complete, so a
// failed or corrupt transfer leaves the old file as it was. An existing
// destination keeps its mode.
#pragma once

class ZLClass {
 public:
  virtual ~ZLClass() = default;
  // Gzips the whole file src into dst (default compression level). False when a
  // name is null or empty, when overwrite is false and dst can be opened for
  // reading, or on any read or write failure.
  virtual bool CompressFile(const char* src, const char* dst, bool overwrite);
  // Gunzips the gzip file src into dst, with the same argument rules. False also
  // when src is not a complete, valid gzip stream; dst is then untouched.
  virtual bool DecompressFile(const char* src, const char* dst, bool overwrite);
};

// One ZLClass per call; 1 on success, 0 on failure. Safe on any thread.
int CompressFile(const char* src, const char* dst, bool overwrite);
int DecompressFile(const char* src, const char* dst, bool overwrite);
