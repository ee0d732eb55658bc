// Shared shape of the cloud records that are a row of int flags (Capabilities,
// Failures, Status): each lists its fields once as an X-macro of
// (AccessorName, jsonKey), from which the members, the getters and setters,
// toJson, all() and clear() are made.
#pragma once

#include <QJsonObject>

#define KOR_FLAG_MEMBER(Name, key) int key##_ = 0;
#define KOR_FLAG_ACCESSORS(Name, key) \
  int get##Name() const { return key##_; } \
  void set##Name(int value) { key##_ = value; }
#define KOR_FLAG_TO_JSON(Name, key) json.insert(QStringLiteral(#key), key##_);
#define KOR_FLAG_SET(Name, key) key##_ = kor_flag_value;

// Declares the public part of a flag record class from its field list.
#define KOR_FLAG_RECORD(Class, FIELDS)                              \
 public:                                                            \
  Class() = default;                                                \
  virtual ~Class() = default;                                       \
  Class(const Class&) = default;                                    \
  Class& operator=(const Class&) = default;                         \
  FIELDS(KOR_FLAG_ACCESSORS)                                        \
  /* Every flag 1. */                                               \
  void all() { setEach(1); }                                        \
  /* Every flag 0. */                                               \
  void clear() { setEach(0); }                                      \
  QJsonObject toJson() const {                                      \
    QJsonObject json;                                               \
    FIELDS(KOR_FLAG_TO_JSON)                                        \
    return json;                                                    \
  }                                                                 \
                                                                    \
 private:                                                           \
  void setEach(int kor_flag_value) { FIELDS(KOR_FLAG_SET) }         \
  FIELDS(KOR_FLAG_MEMBER)
