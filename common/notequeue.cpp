#include "notequeue.h"

#include <cstring>

void NoteQueue::Add(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  if (max_ == 0) return;
  if (lines_.size() >= max_) lines_.pop_front();
  lines_.push_back(line);
}

std::string NoteQueue::Take(size_t room) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string out;
  while (!lines_.empty()) {
    std::string line = lines_.front() + "\n";
    if (out.size() + line.size() > room) {
      if (!out.empty()) break;
      line = line.substr(0, room > 0 ? room - 1 : 0) + (room > 0 ? "\n" : "");
    }
    out += line;
    lines_.pop_front();
  }
  return out;
}

int NoteQueue::TakeInto(char* text, uint32_t size) {
  if (text == nullptr || size == 0) return 0;
  const std::string notes = Take(size - 1);
  std::memcpy(text, notes.c_str(), notes.size() + 1);
  return notes.empty() ? 0 : 1;
}
