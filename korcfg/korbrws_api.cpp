// The browse-list exports of korcfg.so: C edges over BrwsList. A NULL handle
// or record gives 0 and touches nothing.
#include <memory>

#include "apiframe.h"
#include "brwslist.h"
#include "korcfgapi.h"

namespace {

using korcfg::BrwsList;
using korcfg::Guarded;

// The cast checks nothing: the handle must be the very pointer that OpenBrwsList released and must
// not have been closed. Callers test for NULL first, because the result is dereferenced at once.
BrwsList* AsList(void* list) { return static_cast<BrwsList*>(list); }

// Runs body on the list; 0 for a NULL handle or an exception.
template <class F>
int OnList(void* list, F&& body) {
  if (list == nullptr) return 0;
  // The body's bool becomes 1 or 0, so a caller cannot tell an operation that returned false from
  // a NULL handle or an exception; all of them read as 0.
  return Guarded(0, [&] { return body(*AsList(list)) ? 1 : 0; });
}

// The counterpart of OnList for counts, handing the number through instead of folding it to 1 or
// 0. A result of 0 can mean an empty list, a NULL handle or an exception.
template <class F>
uint32_t CountOf(void* list, F&& body) {
  if (list == nullptr) return 0;
  return Guarded<uint32_t>(0, [&] { return body(*AsList(list)); });
}

}  // namespace

extern "C" {

void* OpenBrwsList(const char* file) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    // The unique_ptr owns the list until release(), so an exception before that point leaks
    // nothing and gives NULL. After release() the caller owns the list and has to hand it to
    // CloseBrwsList.
    return std::make_unique<BrwsList>(korcfg::FileOrDefault(file, "korbrws.cfg")).release();
  });
}

int CloseBrwsList(void* list) {
  if (list == nullptr) return 0;
  return Guarded(0, [&] {
    // Ownership comes back before the flush, so the list is destroyed when the lambda ends,
    // whether Flush succeeds, fails or throws. The handle is dead even when the result is 0, and
    // the call cannot be repeated with it.
    std::unique_ptr<BrwsList> owned(AsList(list));
    return owned->Flush() ? 1 : 0;
  });
}

uint32_t GetBrwsGroupsCount(void* list) {
  return CountOf(list, [](BrwsList& l) { return l.GroupsCount(); });
}

// The record pointer is tested here because OnList tests the handle alone. A 0 also comes back
// when GroupByIndex reports false.
int GetBrwsGroupByIndex(void* list, int index, brws_group_struct* group) {
  if (group == nullptr) return 0;
  return OnList(list, [&](BrwsList& l) { return l.GroupByIndex(index, group); });
}

// As in the other calls with a flush argument, any nonzero int counts as true; 2 and -1 act like
// 1.
int ClearBrwsGroupsList(void* list, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.ClearGroups(flush != 0); });
}

int RemoveBrwsGroupByGroup(void* list, int parent, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.RemoveGroupsOf(parent, flush != 0); });
}

int RemoveBrwsGroup(void* list, int id, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.RemoveGroup(id, flush != 0); });
}

// The record is handed on as a reference, so a NULL has to be turned away before the dereference
// in the lambda. newId goes through untested, and AddGroup receives it as the caller gave it.
int AddBrwsGroup(void* list, const brws_group_struct* group, int maxMode, int* newId, int flush) {
  if (group == nullptr) return 0;
  return OnList(list, [&](BrwsList& l) { return l.AddGroup(*group, maxMode != 0, newId, flush != 0); });
}

int EditBrwsGroup(void* list, const brws_group_struct* group, int flush) {
  if (group == nullptr) return 0;
  return OnList(list, [&](BrwsList& l) { return l.EditGroup(*group, flush != 0); });
}

uint32_t GetBrwsComputersCount(void* list) {
  return CountOf(list, [](BrwsList& l) { return l.ComputersCount(); });
}

int GetBrwsComputerByIndex(void* list, int index, brws_computer_struct* computer) {
  if (computer == nullptr) return 0;
  return OnList(list, [&](BrwsList& l) { return l.ComputerByIndex(index, computer); });
}

int ClearBrwsComputersList(void* list, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.ClearComputers(flush != 0); });
}

int RemoveBrwsComputerByGroup(void* list, int group, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.RemoveComputersOf(group, flush != 0); });
}

int RemoveBrwsComputer(void* list, int id, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.RemoveComputer(id, flush != 0); });
}

// Follows AddBrwsGroup: the record is tested for NULL, maxMode and flush become bools, and newId
// is passed on as it is.
int AddBrwsComputer(void* list, const brws_computer_struct* computer, int maxMode, int* newId,
                    int flush) {
  if (computer == nullptr) return 0;
  return OnList(list, [&](BrwsList& l) {
    return l.AddComputer(*computer, maxMode != 0, newId, flush != 0);
  });
}

int EditBrwsComputer(void* list, const brws_computer_struct* computer, int flush) {
  if (computer == nullptr) return 0;
  return OnList(list, [&](BrwsList& l) { return l.EditComputer(*computer, flush != 0); });
}

uint32_t GetBrwsNobreaksCount(void* list) {
  return CountOf(list, [](BrwsList& l) { return l.NobreaksCount(); });
}

int GetBrwsNobreakByIndex(void* list, int index, brws_nobreak_struct* nobreak) {
  if (nobreak == nullptr) return 0;
  return OnList(list, [&](BrwsList& l) { return l.NobreakByIndex(index, nobreak); });
}

int ClearBrwsNobreaksList(void* list, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.ClearNobreaks(flush != 0); });
}

int RemoveBrwsNobreakByComputer(void* list, int computer, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.RemoveNobreaksOf(computer, flush != 0); });
}

int RemoveBrwsNobreak(void* list, int id, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.RemoveNobreak(id, flush != 0); });
}

int AddBrwsNobreak(void* list, const brws_nobreak_struct* nobreak, int maxMode, int* newId,
                   int flush) {
  if (nobreak == nullptr) return 0;
  return OnList(list, [&](BrwsList& l) {
    return l.AddNobreak(*nobreak, maxMode != 0, newId, flush != 0);
  });
}

int EditBrwsNobreak(void* list, const brws_nobreak_struct* nobreak, int flush) {
  if (nobreak == nullptr) return 0;
  return OnList(list, [&](BrwsList& l) { return l.EditNobreak(*nobreak, flush != 0); });
}

int UpdateBrwsFileDate(void* list, int flush) {
  return OnList(list, [&](BrwsList& l) { return l.UpdateFileDate(flush != 0); });
}

// This goes through neither helper: OnList would fold the date to 1 or 0, and CountOf returns an
// unsigned number while the date is signed. A date of 0 looks the same as a NULL handle or an
// exception.
int32_t GetBrwsFileDate(void* list) {
  if (list == nullptr) return 0;
  return Guarded<int32_t>(0, [&] { return AsList(list)->GetFileDate(); });
}

}  // extern "C"
