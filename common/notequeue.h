// Lines a library has to tell its host program, kept until the host takes them. A
// daemon's standard error goes nowhere; a library it loads at run time hands its lines
// over through an export, and the host writes them to its own log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class NoteQueue {
 public:
  // A host that never takes the lines keeps the latest `max` of them.
  explicit NoteQueue(size_t max) : max_(max) {}

  void Add(const std::string& line);
  // The oldest lines not taken yet, each ending in a line feed, as many whole lines as
  // fit in room bytes (a line longer than all the room gives its head, so that it never
  // holds back the rest).
  std::string Take(size_t room);
  // What the exports hand over: Take into text (size counts the terminating zero);
  // 1 when it gave any line, 0 when none waits and for a null text or a size of 0.
  int TakeInto(char* text, uint32_t size);

 private:
  std::mutex lock_;
  std::deque<std::string> lines_;
  const size_t max_;
};

// Every line that an export of the kind of TakeInto (TakeSettingsNotes, TakeClientNotes)
// has waiting, oldest first, without their line feeds; empty lines are left out.
std::vector<std::string> TakeNoteLines(int (*take)(char* text, uint32_t size));
