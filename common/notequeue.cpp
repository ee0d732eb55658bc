/*
 * Keeps text lines in a bounded queue under a mutex, dropping the oldest when full. Readers remove
 * whole lines in batches that fit their buffer. TakeNoteLines repeats such a take until it returns
 * 0.
 */
#include "notequeue.h"

#include <cstring>

#include "strutils.h"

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
      // Only a line too long for an empty batch is cut, its rest lost: with room 5, "abcdefgh"
      // becomes "abcd" and a newline.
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
  // Take was given size - 1, so the terminating null still fits.
  std::memcpy(text, notes.c_str(), notes.size() + 1);
  return notes.empty() ? 0 : 1;
}

std::vector<std::string> TakeNoteLines(int (*take)(char* text, uint32_t size)) {
  std::vector<std::string> lines;
  char notes[4096];
  while (take(notes, sizeof notes) != 0) {
    std::vector<std::string> taken;
    Tokenize(taken, notes, '\n');
    for (const std::string& line : taken) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  return lines;
}
