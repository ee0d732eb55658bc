/*
 * Renders the binary records of the UPS state and of the event log as JSON or as tab-separated
 * text. Bit records are first flattened into 32-bit words, and constant tables then map each
 * output name to a bit, so JSON members, plain columns and the column header come from the same
 * rows. Live state and log records share their measured values through CommonVars and VarsView,
 * which WriteVars prints. LogLinesJson and HistoryLogTsv collect log records one at a time on top
 * of translateLog and translateLogPlain.
 */
#include "korvalentprotocoltranslator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <locale>
#include <sstream>

// Indexed by family, with the bit numbers of kCapColumns. The entry of family 3, 0x015D6EF, has
// bits 4 and 8 clear, so that family offers neither hasIOutput nor hasTemperature by default.
const uint32_t CapabilityDefaults[16] = {
    0x0184000,  // 0: powerOffTimer, manualShutdown, progPowerOff
    0x3FFFFFF, 0x3BFF7FF, 0x015D6EF, 0x3BFF7FF, 0x3BFF7FF, 0x3BF756F, 0x3BFF7FF,
    0x3FFFFFF, 0x3FFFFFF, 0x3FFFFFF, 0x3FFFFFF, 0x015D7EF, 0x3FFFFFF, 0x015D7EF, 0x3BFF7FF};

// The range check keeps an unknown family, such as -1 or 16, from indexing past the table; it gets
// the full set instead.
uint32_t DefaultCapabilities(int family) {
  return family >= 0 && family < 16 ? CapabilityDefaults[family] : NB_CAPABILITIES_ALL;
}

namespace {

template <typename Record>
uint32_t Bits(const Record& record) {
  // The copy below would overrun bits with a larger record. A smaller one is fine: the bytes it
  // does not cover stay zero.
  static_assert(sizeof(Record) <= sizeof(uint32_t), "a bit record fits 32 bits");
  uint32_t bits = 0;
  std::memcpy(&bits, &record, sizeof record);
  return bits;
}

// The bit must be 0 to 31, since shifting by a negative count is undefined; a table row marked -1
// has to be sorted out before this call.
bool BitSet(uint32_t bits, int bit) { return (bits >> bit) & 1u; }

std::string Integer(long long value) { return std::to_string(value); }


// Where a flag column takes its bit from.
enum class Source { State, StateInverted, Failure };

// One row serves three outputs: the JSON member, the column of the full plain form and, when
// header is set, the column of the brief form with its title. Moving or adding a row therefore
// changes the column positions that readers of the plain text see.
struct FlagColumn {
  const char* key;
  Source source;
  int bit;
  const char* header;  // column name of the brief plain form; null when not in it
};

// The "status" members, in document order; noCalibrated is the calibrated bit inverted.
const FlagColumn kStatusColumns[] = {
    {"connected", Source::State, 0, "STATUS_CONNECTED"},
    {"opStartup", Source::State, 4, nullptr},
    {"opBattery", Source::State, 1, "STATUS_OPBATTERY"},
    {"opStandby", Source::State, 2, "STATUS_OPSTANDBY"},
    {"opCheckup", Source::State, 18, nullptr},
    {"opWarning", Source::State, 3, nullptr},
    {"noVInput", Source::State, 11, "STATUS_NOVINPUT"},
    {"lowVInput", Source::State, 9, "STATUS_LOWVINPUT"},
    {"highVInput", Source::State, 10, "STATUS_HIGHVINPUT"},
    {"lowFInput", Source::State, 5, "STATUS_LOWFINPUT"},
    {"highFInput", Source::State, 6, "STATUS_HIGHFINPUT"},
    {"noSyncInput", Source::State, 7, "STATUS_NOSYNCINPUT"},
    {"syncInput", Source::State, 8, "STATUS_SYNCINPUT"},
    {"noiseInput", Source::State, 13, "STATUS_NOISEINPUT"},
    {"highPOutput", Source::State, 22, nullptr},
    {"lowBattery", Source::State, 12, "STATUS_LOWBATTERY"},
    {"maxBattery", Source::State, 14, nullptr},
    {"noBattery", Source::State, 20, nullptr},
    {"oldBattery", Source::State, 21, nullptr},
    {"moreBattery", Source::State, 23, nullptr},
    {"lessBattery", Source::State, 24, nullptr},
    {"shutdownTimerActive", Source::State, 15, "STATUS_SHUTDOWNTIMERACTIVE"},
    {"remoteControlActive", Source::State, 16, "STATUS_REMOTECONTROLACTIVE"},
    {"noCalibrated", Source::StateInverted, 17, nullptr},
};

// The "failures" members, in document order; the fan failure lives among the state bits.
const FlagColumn kFailureColumns[] = {
    {"overTemp", Source::Failure, 0, "FAILURES_OVERTEMP"},
    {"internal", Source::Failure, 1, "FAILURES_INTERNAL"},
    {"overLoad", Source::Failure, 3, "FAILURES_OVERLOAD"},
    {"shortCircuit", Source::Failure, 4, "FAILURES_SHORTCIRCUIT"},
    {"inverter", Source::Failure, 7, "FAILURES_INVERTER"},
    {"fan", Source::State, 19, nullptr},
    {"tiristor", Source::Failure, 10, nullptr},
    {"endBattery", Source::Failure, 2, "FAILURES_ENDBATTERY"},
    {"lowVInput", Source::Failure, 8, nullptr},
    {"abnormalVOutput", Source::Failure, 5, "FAILURES_ABNORMALVOUTPUT"},
    {"highPOutput", Source::Failure, 9, nullptr},
    {"abnormalVBattery", Source::Failure, 6, "FAILURES_ABNORMALVBATTERY"},
};

// The status columns, then the failure columns: the order of the plain form.
template <typename Fn>
void ForEachFlagColumn(Fn fn) {
  // The titles in HistoryLogTsv and the values in translateLogPlain both come through this walk,
  // which keeps each value under its own title.
  for (const FlagColumn& column : kStatusColumns) fn(column);
  for (const FlagColumn& column : kFailureColumns) fn(column);
}

// Takes both words because a row's group does not decide its source: "fan" is listed among the
// failures but reads state bit 19. For noCalibrated, a set bit 17 gives false.
bool FlagValue(const FlagColumn& column, uint32_t state, uint32_t failures) {
  switch (column.source) {
    case Source::State: return BitSet(state, column.bit);
    case Source::StateInverted: return !BitSet(state, column.bit);
    case Source::Failure: return BitSet(failures, column.bit);
  }
  return false;
}

void WriteFlags(Members& parent, const char* key, const FlagColumn* columns, size_t count, uint32_t state,
                uint32_t failures) {
  // The inner object is closed before the caller opens the next one on the same parent, so
  // "status" and "failures" end up side by side.
  Members flags = parent.object(key);
  for (size_t i = 0; i < count; ++i) flags.bit(columns[i].key, FlagValue(columns[i], state, failures));
  flags.close();
}

void WriteStatusAndFailures(Members& doc, uint32_t state, uint32_t failures) {
  WriteFlags(doc, "status", kStatusColumns, std::size(kStatusColumns), state, failures);
  WriteFlags(doc, "failures", kFailureColumns, std::size(kFailureColumns), state, failures);
}

// The values of a "vars" object, from the live state or from a log record.
struct VarsView {
  // The defaults matter: whatever a source does not supply, such as the name, samples and nominal
  // values of a log record, is printed from them.
  int16_t family = 0;
  int16_t model = 0;
  std::string name;
  float version = 0, vInput = 0, vOutput = 0, iOutput = 0, pOutput = 0, fOutput = 0, vBattery = 0,
        cBattery = 0, temperature = 0;
  int16_t icBattery = 0;
  int32_t shutdownTimer = 0, powerOnTimer = 0, powerOffTimer = 0;
  // Borrowed pointers into the caller's state block, which must outlive the view.
  const nb_sample_block* samples[3] = {nullptr, nullptr, nullptr};  // null: an empty array
  // Kept as text because they are written unquoted, so each must already be a valid JSON number.
  std::string nominalVInput = "0", nominalVOutput = "0", nominalPOutput = "0", nominalFOutput = "0",
              nominalVBattery = "0";
};

std::string SampleArray(const nb_sample_block* block) {
  std::string text = "[";
  // The count comes from a peer; the array holds 256 samples at most.
  const int count = block ? std::min<int32_t>(block->count, 256) : 0;
  // A count of 300 is cut to 256, and a null block or a negative count runs no iteration and gives
  // "[]".
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += Integer(block->samples[i]);
  }
  return text + "]";
}

void WriteVars(Members& doc, const VarsView& v) {
  Members vars = doc.object("vars");
  vars.integer("family", v.family);
  vars.integer("model", v.model);
  vars.text("name", v.name);
  // The version is a number in the record but a string in the document, hence the quotes added by
  // hand: 1.5 appears as "1.5" with its quotes.
  vars.raw("version", "\"" + NumberText(v.version) + "\"");
  vars.number("vInput", v.vInput);
  vars.number("vOutput", v.vOutput);
  vars.number("iOutput", v.iOutput);
  vars.number("pOutput", v.pOutput);
  vars.number("fOutput", v.fOutput);
  vars.number("vBattery", v.vBattery);
  vars.number("cBattery", v.cBattery);
  vars.number("temperature", v.temperature);
  vars.integer("icBattery", v.icBattery);
  vars.integer("shutdownTimer", v.shutdownTimer);
  vars.integer("powerOnTimer", v.powerOnTimer);
  vars.integer("powerOffTimer", v.powerOffTimer);
  vars.raw("sampVInput", SampleArray(v.samples[0]));
  vars.raw("sampVOutput", SampleArray(v.samples[1]));
  vars.raw("sampIOutput", SampleArray(v.samples[2]));
  vars.raw("nominalVInput", v.nominalVInput);
  vars.raw("nominalVOutput", v.nominalVOutput);
  vars.raw("nominalPOutput", v.nominalPOutput);
  vars.raw("nominalFOutput", v.nominalFOutput);
  vars.raw("nominalVBattery", v.nominalVBattery);
  vars.close();
}

// The "caps" members: key and capability bit; -1 marks the three derived from the family.
struct CapColumn {
  // The key is also what DerivedCapability compares when bit is -1, so renaming such a row means
  // changing the comparison there as well.
  const char* key;
  int bit;
};
// Rows follow the order of the document, not that of the bits: hasCBattery with bit 9 stands
// before hasTemperature with bit 8.
const CapColumn kCapColumns[] = {
    {"hasFamily", 0},           {"hasModel", 1},           {"hasVInput", 2},
    {"hasVOutput", 3},          {"hasIOutput", 4},         {"hasPOutput", 5},
    {"hasFOutput", 6},          {"hasVBattery", 7},        {"hasCBattery", 9},
    {"hasTemperature", 8},      {"hasVersion", 10},        {"hasICBattery", 11},
    {"hasSetICBattery", 22},    {"hasShutdownTimer", 12},  {"hasPowerOnTimer", 13},
    {"hasPowerOffTimer", 14},   {"hasManualShutdown", 19}, {"hasProgPowerOn", 21},
    {"hasProgPowerOff", 20},    {"hasSampVInput", 23},     {"hasSampVOutput", 24},
    {"hasSampIOutput", 25},     {"hasNominalVInput", 16},  {"hasNominalVOutput", 18},
    {"hasNominalPOutput", 17},  {"hasNominalFOutput", -1}, {"hasNominalVBattery", 15},
    {"hasSetDischargeBattery", -1}, {"hasChangeAutonomy", -1},
};

// Families whose UPS runs a battery discharge test: 1, 2, 4, 5, 7, 8, 9, 10, 13, 15.
constexpr uint16_t kDischargeFamilies = 0xA7B6;

// Tells the -1 rows apart by key. For the discharge test the family is a bit position in
// kDischargeFamilies: family 4 finds its bit set, family 3 does not.
bool DerivedCapability(const char* key, int16_t family) {
  // As unsigned, a negative family becomes a large number (-1 gives 65535), so the single test
  // against 16 rejects both ends of the range.
  const uint16_t unsignedFamily = static_cast<uint16_t>(family);
  if (std::strcmp(key, "hasNominalFOutput") == 0) return family > 0;
  if (std::strcmp(key, "hasSetDischargeBattery") == 0)
    return unsignedFamily < 16 && BitSet(kDischargeFamilies, unsignedFamily);
  // Reached by any key not compared above, so another derived row in the table needs its own test
  // before this line.
  return family == 10 || family == 13;  // hasChangeAutonomy
}

// A name that fills its field without a NUL is read up to the field's size and no further.
std::string NameText(const char* name, size_t size) { return std::string(name, strnlen(name, size)); }

// The measured values that the live state (nb_variaveis) and a log record
// (log_nb_variaveis) share, under the same names.
template <typename Values>
VarsView CommonVars(const Values& v) {
  // Name, samples and nominal values are not touched here; translateDeviceGetStatus fills them in
  // afterwards, and translateLog leaves them at their defaults.
  VarsView view;
  view.family = v.family;
  view.model = v.model;
  view.version = v.version;
  view.vInput = v.vInput;
  view.vOutput = v.vOutput;
  view.iOutput = v.iOutput;
  view.pOutput = v.pOutput;
  view.fOutput = v.fOutput;
  view.vBattery = v.vBattery;
  view.cBattery = v.cBattery;
  view.temperature = v.temperature;
  view.icBattery = v.icBattery;
  view.shutdownTimer = v.shutdownTimer;
  view.powerOnTimer = v.powerOnTimer;
  view.powerOffTimer = v.powerOffTimer;
  return view;
}

uint32_t LogState(const log_struct& record) {
  const nb_estado_flags state = record.estado;  // packed member: copy before use
  return Bits(state);
}

// Brief-form names of columns 1 to 15 of the plain form (the values); null: not in it.
const char* const kValueHeaders[15] = {
    nullptr,       nullptr,        nullptr,        "VARS_VINPUT",   "VARS_VOUTPUT",
    "VARS_IOUTPUT", "VARS_POUTPUT", "VARS_FOUTPUT", "VARS_VBATTERY", "VARS_CBATTERY",
    "VARS_TEMPERATURE", nullptr,   nullptr,        nullptr,         nullptr};

}  // namespace

std::string NumberText(double value) {
  // JSON has no notation for infinity or NaN, so both become 0.
  if (!std::isfinite(value)) return "0";
  std::ostringstream out;
  // The classic locale guarantees a decimal point and no digit grouping, whatever global locale
  // the process has set.
  out.imbue(std::locale::classic());
  // The stream's default precision of six significant digits also hides float noise: 13.8f, held
  // as about 13.80000019, prints as 13.8.
  out << value;
  return out.str();
}

// Bytes from 0x80 up pass through unchanged, so the result has the encoding of the input and the
// caller must send it accordingly.
std::string JsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative, pass the control character test
    // and index kHex out of bounds; the unsigned copy prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string translateDeviceGetStatus(const DeviceStateBlock* block) {
  const nb_variaveis& v = block->vars;
  const uint32_t caps = Bits(block->caps);
  const uint32_t state = Bits(block->state);
  const uint32_t failures = Bits(block->fail);

  std::string out = "{";
  // Writes members into out and supplies no outer braces; the opening one is set above and the
  // closing one is added at the return.
  Members doc(out);
  doc.text("id", "000");

  Members capsObject = doc.object("caps");
  for (const CapColumn& column : kCapColumns) {
    // The sign test comes first because BitSet must not receive -1.
    capsObject.bit(column.key, column.bit >= 0 ? BitSet(caps, column.bit) : DerivedCapability(column.key, v.family));
  }
  capsObject.close();

  VarsView view = CommonVars(v);
  view.name = NameText(v.name, sizeof v.name);
  view.samples[0] = &v.sampVInput;
  view.samples[1] = &v.sampVOutput;
  view.samples[2] = &v.sampIOutput;
  // The nominal frequency below is derived from family and model. In family 3, model 15 gives 15 -
  // 8 = 7 and so "50", while model 7 gives -1, which wraps to 65535 and falls through to "60".
  view.nominalVInput = NumberText(v.nominalVInput);
  view.nominalVOutput = NumberText(v.nominalVOutput);
  view.nominalPOutput = NumberText(v.nominalPOutput);
  // Family 3 models 8 to 15 are the 50 Hz line.
  view.nominalFOutput = v.family == 3 && static_cast<uint16_t>(v.model - 8) <= 7 ? "50" : "60";
  view.nominalVBattery = NumberText(v.nominalVBattery);
  WriteVars(doc, view);

  WriteStatusAndFailures(doc, state, failures);

  Members counter = doc.object("regressiveCounter");
  // A negative timer id means that no countdown runs; the id itself is still written as "cause".
  counter.bit("active", block->timerId >= 0);
  // Milliseconds become whole seconds, rounded down: 59999 gives 59.
  counter.integer("value", block->timerMs / 1000u);
  counter.integer("cause", block->timerId);
  counter.close();

  doc.bit("fullDischargeRequired", block->fullDischarge == 1);
  return out + "}";
}

std::string translateGetVersion(const korvalent_version_info* info) {
  std::string out = "{";
  Members doc(out);
  doc.text("monVersion", NameText(info->version, sizeof info->version));
  doc.text("osVersion", NameText(info->os, sizeof info->os));
  doc.text("apiVersion", "1.0");
  return out + "}";
}

// Returns bare members without surrounding braces, because LogLinesJson::add puts the time and the
// event in front of them within one object.
std::string translateLog(const log_struct* record) {
  std::string out;
  Members doc(out);
  WriteVars(doc, CommonVars(record->variaveis));
  WriteStatusAndFailures(doc, LogState(*record), Bits(record->falha));
  return out;
}

// The full form has 51 columns: 15 values, 24 status flags and 12 failure flags. The brief form
// drops those without a title and keeps 30: 8, 14 and 8.
std::string translateLogPlain(const log_struct* record, bool brief) {
  const log_nb_variaveis& v = record->variaveis;
  // The order must match kValueHeaders index by index, since the brief form selects a value by the
  // title at the same position.
  const std::string values[15] = {
      Integer(v.family),       Integer(v.model),         NumberText(v.version),       NumberText(v.vInput),
      NumberText(v.vOutput),   NumberText(v.iOutput),    NumberText(v.pOutput),       NumberText(v.fOutput),
      NumberText(v.vBattery),  NumberText(v.cBattery),   NumberText(v.temperature),   Integer(v.icBattery),
      Integer(v.shutdownTimer), Integer(v.powerOnTimer), Integer(v.powerOffTimer)};
  const uint32_t state = LogState(*record);
  const uint32_t failures = Bits(record->falha);

  std::string line;
  auto append = [&](const std::string& value) {
    // An empty line stands for "no column yet". That holds because neither numbers nor flags ever
    // produce an empty text.
    if (!line.empty()) line += '\t';
    line += value;
  };
  for (int i = 0; i < 15; ++i) {
    if (!brief || kValueHeaders[i]) append(values[i]);
  }
  ForEachFlagColumn([&](const FlagColumn& column) {
    if (!brief || column.header) append(FlagValue(column, state, failures) ? "1" : "0");
  });
  return line;
}

void LogLinesJson::add(int32_t time, const log_struct& record) {
  if (!items_.empty()) items_ += ',';
  // Seconds become milliseconds in 64 bits: 1700000000 * 1000 would not fit into 32.
  items_ += "{\"datetime\":" + Integer(static_cast<int64_t>(time) * 1000) + ", \"event\":" +
            Integer(record.event) + ", " + translateLog(&record) + "}";
}

// Builds the document from the lines gathered so far and leaves them in place, so it may be called
// before further records are added; without any record the array is empty.
std::string LogLinesJson::text() const { return "{\"lines\": [" + items_ + "]}"; }

// Writes the title line up front, in the same sequence that add follows: time, event, titled
// values, titled flags. An empty history thus still has its header.
HistoryLogTsv::HistoryLogTsv() {
  text_ = "#DATETIME\tEVENT";
  for (const char* header : kValueHeaders) {
    if (!header) continue;
    text_ += '\t';
    text_ += header;
  }
  ForEachFlagColumn([&](const FlagColumn& column) {
    if (!column.header) return;
    text_ += '\t';
    text_ += column.header;
  });
  text_ += '\n';
}

// The brief form is required here, as the full one would yield more columns than the title line
// names. With time and event in front, a row has 32 columns.
void HistoryLogTsv::add(int32_t time, const log_struct& record) {
  text_ += Integer(static_cast<int64_t>(time) * 1000) + "\t" + Integer(record.event) + "\t" +
           translateLogPlain(&record, true) + "\n";
}
