/*
 * Binds, empties, copies and counts the table of export pointers by expanding PWRCLI_EXPORTS once
 * for each task, so a row added to that list reaches all four.
 */
#include "pwrclidl.h"

PwrCliDL::~PwrCliDL() {
  // The base destructor can no longer reach this class's table.
  Unload();
}

bool PwrCliDL::GetAllSymbols() {
  bool complete = true;
#define PWRCLIDL_BIND(name, required)                            \
  name = reinterpret_cast<name##Fn>(GetSymbol(#name));           \
  if (required && !name) complete = false;
  PWRCLI_EXPORTS(PWRCLIDL_BIND)
#undef PWRCLIDL_BIND
  if (!complete) ClearAllSymbols();
  return complete;
}

void PwrCliDL::ClearAllSymbols() {
#define PWRCLIDL_CLEAR(name, required) name = nullptr;
  PWRCLI_EXPORTS(PWRCLIDL_CLEAR)
#undef PWRCLIDL_CLEAR
}

PwrCliDL& PwrCliDL::operator=(const DLClass& other) {
  DLClass::operator=(other);
  // A source that is another kind of DLClass has no such table: the cast gives null and no entry
  // is copied.
  if (const auto* source = dynamic_cast<const PwrCliDL*>(&other)) {
#define PWRCLIDL_COPY(name, required) name = source->name;
    PWRCLI_EXPORTS(PWRCLIDL_COPY)
#undef PWRCLIDL_COPY
  }
  return *this;
}

PwrCliDL& PwrCliDL::operator=(const PwrCliDL& other) {
  // The cast picks the DLClass overload; without it this operator would call itself endlessly.
  return operator=(static_cast<const DLClass&>(other));
}

int PwrCliDL::BoundCount() const {
  int count = 0;
#define PWRCLIDL_COUNT(name, required) count += name != nullptr;
  PWRCLI_EXPORTS(PWRCLIDL_COUNT)
#undef PWRCLIDL_COUNT
  return count;
}
