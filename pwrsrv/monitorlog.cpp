/*
 * Adds a file check, an in-memory queue of samples and once-only failure reports to LogClass.
 * Samples pass from Gather through TakePending to WriteBatch, while WriteEvent appends its record
 * at once. Both write paths share writeFailed_, so a failure already reported by one is not
 * reported again by the other.
 */
#include "monitorlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

MonitorLog::MonitorLog(const std::string& path, uint32_t maxLines, Report report)
    : path_(path), report_(std::move(report)) {
  SetFile(path.c_str());
  SetMaxLines(maxLines);
}

std::string MonitorLog::Refusal(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, not its target. A missing file is acceptable, as writing
  // creates it.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : "inacessivel";
  if (S_ISLNK(st.st_mode)) return "link simbolico";
  if (S_ISDIR(st.st_mode)) return "diretorio";
  if (!S_ISREG(st.st_mode)) return "nao e' um arquivo comum";
  // O_NOFOLLOW also refuses a link that appeared since the lstat, and O_NONBLOCK keeps the open
  // from hanging on a FIFO.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "sem acesso de leitura e escrita";
  ::close(fd);
  return "";
}

bool MonitorLog::Usable() {
  const std::string refusal = Refusal(path_);
  if (refusal.empty()) {
    refused_ = false;
    return true;
  }
  if (!refused_ && report_) {
    report_("Erro: log ignorado (" + refusal + "), o monitor segue sem ele: " + path_);
  }
  // While the file stays refused, a change of reason gives no new line either.
  refused_ = true;
  return false;
}

void MonitorLog::Gather(int32_t time, const log_struct& record) {
  // The log keeps no more than its lines: older ones waiting (a write-out that pauses
  // have held back) would be trimmed away anyway.
  if (maxLines_ > 0 && pending_.times.size() >= maxLines_) {
    // Both vectors share their index, so they must lose the same entry. With maxLines_ 3 and
    // samples 1, 2, 3 waiting, a fourth leaves 2, 3, 4.
    pending_.times.erase(pending_.times.begin());
    pending_.records.erase(pending_.records.begin());
  }
  pending_.times.push_back(time);
  pending_.records.push_back(record);
}

MonitorLog::Batch MonitorLog::TakePending() {
  Batch batch;
  // Swapping with an empty batch empties the queue without copying the samples.
  std::swap(batch, pending_);
  return batch;
}

void MonitorLog::WriteBatch(const Batch& batch) {
  if (batch.times.empty() || !Usable()) return;
  const bool written = WriteRegs(batch.times.data(), batch.records.data(),
                                 static_cast<uint32_t>(batch.times.size()), sizeof(log_struct));
  Reported(written, &writeFailed_, "Erro ao gravar o log (amostras perdidas): ");
}

bool MonitorLog::WriteEvent(int32_t time, const log_struct& record) {
  const bool written = WriteReg(time, &record, sizeof record);
  Reported(written, &writeFailed_, "Erro ao gravar o log: ");
  return written;
}

void MonitorLog::Reported(bool written, bool* failing, const char* text) {
  // One line when writing starts to fail, none while it goes on failing.
  if (!written && !*failing && report_) report_(text + path_);
  *failing = !written;
}

void MonitorLog::WriteOut() { WriteBatch(TakePending()); }
