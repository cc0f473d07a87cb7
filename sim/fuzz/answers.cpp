#include "fuzz/answers.hpp"

#include <sstream>

#include "model/calls.hpp"
#include "model/handlers.hpp"
#include "model/trace.hpp"

namespace sim::fuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text_at(Memory& memory, u64 address, u64 length) {
  Bytes bytes;
  if (length > 4096 || fetch(memory, address, length, bytes) != 0) return {};
  return std::string(bytes.begin(), bytes.end());
}

// A name the store's flat /data folder accepts: 1 to 32 bytes, no "/".
bool data_name(std::string_view path) {
  constexpr std::string_view kData = "/data/";
  if (!path.starts_with(kData)) return false;
  std::string_view name = path.substr(kData.size());
  return !name.empty() && name.size() <= 32 && name.find('/') == std::string_view::npos && name != "." &&
         name != "..";
}

bool climbs(std::string_view path) { return path.find("..") != std::string_view::npos; }

Bytes little_endian(u64 value) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(value >> (8 * i));
  return out;
}

constexpr u64 kHuge[] = {~u64{16}, u64{1} << 63, u64{1} << 32, (u64{1} << 32) + 1, ~u64{0} - 200, ~u64{0} / 2};

}  // namespace

u64 run_seed(u64 seed, const std::string& program, u64 run) {
  // FNV-1a over the program name, mixed with seed and run (splitmix64).
  u64 h = 0xcbf29ce484222325;
  for (char c : program) h = (h ^ std::uint8_t(c)) * 0x100000001b3;
  u64 x = h ^ (seed * 0x9E3779B97F4A7C15) ^ (run + 0x632BE59BD9B4E019);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
  return x ^ (x >> 31);
}

FuzzAnswerer::FuzzAnswerer(u64 seed, const std::string& program, u64 run, u64 call_budget)
    : rng_(run_seed(seed, program, run)), call_budget_(call_budget) {
  constexpr double kKindness[] = {0.0, 0.3, 0.7, 0.9, 0.97, 1.0, 1.0};
  kindness_ = kKindness[below(std::size(kKindness))];
  double refusals = std::uniform_real_distribution<double>(0, 1)(rng_);
  refusals_ = refusals < 0.2 ? Refusals::all : refusals < 0.35 ? Refusals::changes : Refusals::none;
  uptime_ = chance(0.1) ? ~u64{0} - below(2000) : below(1000);
  files_["/etc/version"] = bytes_of("velmora 0.8\n");
  files_["/data/planted.txt"] = bytes_of("planted");
  if (chance(0.5)) files_["/data/user-note"] = bytes_of("VELMORA-OS V0.8 ring3 persistent write");
}

std::string FuzzAnswerer::describe() const {
  std::ostringstream out;
  out << "kindness " << kindness_
      << (refusals_ == Refusals::all ? ", refusals first" : refusals_ == Refusals::changes ? ", store changes refused" : "")
      << ", call budget " << call_budget_;
  return out.str();
}

std::optional<Answer> FuzzAnswerer::answer(CallContext& context, u64 number) {
  if (number == static_cast<u64>(Call::exit)) return std::nullopt;
  const Args& args = context.args;
  // The budget ends a run between lines (a cut line would look like the
  // program's fault), or at twice the budget for one that never ends a line.
  bool between_lines = context.self.partial_line.empty() && number != static_cast<u64>(Call::write);
  if ((calls_ >= call_budget_ && between_lines) || calls_ >= 2 * call_budget_) {
    log_.push_back("call budget spent: stopped");
    context.kernel.end(context.self.pid, End{End::Kind::stopped, 0, {}});
    return Answer::ended();
  }
  ++calls_;
  std::string head = describe_call(number, args, context.memory);
  Answer answer;
  if (number == static_cast<u64>(Call::write)) {
    answer = call_write(context);
    if (answer.kind == Answer::Kind::result) answer.value = generic(number, args);
  } else {
    Choice choice = pick(number, args, context.memory);
    answer = Answer::of(choice.value);
    if (choice.bytes) {
      auto info = call_info(number);
      auto out = info ? out_buffer(*info, args, context.memory) : std::nullopt;
      if (out) {
        std::span<const std::uint8_t> bytes(*choice.bytes);
        bytes = bytes.first(std::min<u64>(bytes.size(), out->capacity));
        store(context.memory, out->address, bytes);
      }
    }
  }
  log_.push_back(head + describe_result(number, args, answer.value, context.memory));
  return answer;
}

u64 FuzzAnswerer::error_code() {
  constexpr u64 kNamed[] = {ERR_NOT_FOUND, ERR_TIMED_OUT, ERR_INVALID, ERR_DENIED};
  if (chance(0.6)) return kNamed[below(4)];
  return ~below(16);  // -1 .. -16
}

// A value with no regard to what the call means.
u64 FuzzAnswerer::generic(u64 number, const Args& args) {
  auto info = call_info(number);
  u64 capacity = 0;
  if (info)
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (info->args[i + 1] == Shape::len) capacity = args[i + 1];
  switch (below(10)) {
    case 0: case 1: case 2: return error_code();
    case 3: return 0;
    case 4: case 5: return 1 + below(8);
    case 6: return capacity;
    case 7: return capacity + 1;
    case 8: return kHuge[below(std::size(kHuge))];
    default: return rng_();
  }
}

FuzzAnswerer::Choice FuzzAnswerer::pick(u64 number, const Args& args, Memory& memory) {
  std::vector<Choice> sound_answers = sound(number, args, memory);
  if (!sound_answers.empty() && chance(kindness_)) {
    // The first sound answer is the success path; a run that prefers
    // refusals takes ERR_DENIED wherever it is one.
    bool change = number == static_cast<u64>(Call::fs_write) || number == static_cast<u64>(Call::fs_delete);
    if (refusals_ == Refusals::all || (refusals_ == Refusals::changes && change))
      for (const Choice& choice : sound_answers)
        if (choice.value == ERR_DENIED) return choice;
    if (sound_answers.size() == 1 || chance(0.95)) {
      keep(number, args, memory);
      return sound_answers.front();
    }
    return sound_answers[1 + below(sound_answers.size() - 1)];
  }
  Choice choice{generic(number, args), std::nullopt};
  auto info = call_info(number);
  if (info && fills_buffer(*info) && chance(0.6)) {
    Bytes noise(below(300));
    for (auto& byte : noise) byte = std::uint8_t(rng_());
    // Sometimes the sound bytes with a wrong count, or a sound count over noise.
    if (!sound_answers.empty() && sound_answers.front().bytes && chance(0.3)) noise = *sound_answers.front().bytes;
    choice.bytes = noise;
  }
  return choice;
}

// The store remembers what a successful write or delete did, so a later
// read, delete or listing answers soundly.
void FuzzAnswerer::keep(u64 number, const Args& args, Memory& memory) {
  if (number == static_cast<u64>(Call::fs_write)) {
    std::string path = text_at(memory, args[0], args[1]);
    BufferDesc desc;
    Bytes data;
    if (data_name(path) && fetch_desc(memory, args[2], desc) == 0 && fetch(memory, desc.address, desc.length, data) == 0)
      files_[path] = data;
  } else if (number == static_cast<u64>(Call::fs_delete)) {
    files_.erase(text_at(memory, args[0], args[1]));
  } else if (number == static_cast<u64>(Call::cap_revoke) && args[0] < 64) {
    revoked_ |= u64{1} << args[0];
  }
}

// What a sound kernel of the default system could answer, the success path
// first. Refusals are included wherever some profile would get one.
std::vector<FuzzAnswerer::Choice> FuzzAnswerer::sound(u64 number, const Args& args, Memory& memory) {
  switch (static_cast<Call>(number)) {
    case Call::yield_now: return {{0, {}}};
    case Call::getpid: return {{1 + below(64), {}}};
    case Call::uptime_ticks: {
      u64 step = below(300);
      uptime_ = uptime_ > ~u64{0} - step ? ~u64{0} : uptime_ + step;
      return {{uptime_, {}}};
    }
    case Call::spawn:
    case Call::spawn_caps:
      if (revoked_ >> 5 & 1) return {{ERR_DENIED, {}}};
      return {{2 + below(8), {}}, {ERR_DENIED, {}}, {ERR_NOT_FOUND, {}}};
    case Call::wait: return {{0, {}}, {2, {}}, {3, {}}, {101, {}}, {ERR_DENIED, {}}};
    case Call::msg_send: return {{0, {}}, {ERR_TIMED_OUT, {}}, {ERR_DENIED, {}}};
    case Call::msg_recv: {
      Bytes message;
      switch (args[0]) {
        case 0: message = bytes_of("ping"); break;
        case 1: message = bytes_of("pong"); break;
        case 2: message = bytes_of("stat"); break;
        case 3: message = little_endian(1 + below(1000)); break;
        default: return {{ERR_TIMED_OUT, {}}, {ERR_INVALID, {}}};
      }
      u64 size = message.size();
      return {{size, message}, {ERR_TIMED_OUT, {}}, {ERR_DENIED, {}}};
    }
    case Call::gui_create:
    case Call::devinfo:
    case Call::cap_check: return {{ERR_DENIED, {}}};
    case Call::fs_read: {
      std::string path = text_at(memory, args[0], args[1]);
      if (climbs(path) || !(path.starts_with("/etc/") || path.starts_with("/data/")))
        return {{ERR_DENIED, {}}};
      auto it = files_.find(path);
      if (it == files_.end()) return {{ERR_NOT_FOUND, {}}, {ERR_DENIED, {}}};
      return {{it->second.size(), it->second}, {ERR_DENIED, {}}};
    }
    case Call::fs_write: {
      std::string path = text_at(memory, args[0], args[1]);
      BufferDesc desc;
      if (!data_name(path) || fetch_desc(memory, args[2], desc) != 0) return {{ERR_INVALID, {}}, {ERR_DENIED, {}}};
      Bytes data;
      if (fetch(memory, desc.address, desc.length, data) != 0) return {{ERR_FAULT, {}}};
      return {{desc.length, {}}, {ERR_DENIED, {}}};
    }
    case Call::fs_delete: {
      std::string path = text_at(memory, args[0], args[1]);
      if (!data_name(path)) return {{ERR_INVALID, {}}, {ERR_DENIED, {}}};
      if (files_.count(path) == 0) return {{ERR_NOT_FOUND, {}}, {ERR_DENIED, {}}};
      return {{0, {}}, {ERR_DENIED, {}}};
    }
    case Call::fs_list: {
      std::string listing;
      for (const auto& [path, contents] : files_)
        if (path.starts_with("/data/")) listing += path.substr(6) + "\n";
      Bytes bytes = bytes_of(listing);
      return {{bytes.size(), bytes}, {ERR_DENIED, {}}};
    }
    case Call::cap_list: return {{1 + below(3), little_endian(rng_() | 1)}, {ERR_DENIED, {}}};
    case Call::cap_revoke:
      if (args[0] > 7) return {{ERR_INVALID, {}}};
      if (revoked_ >> args[0] & 1) return {{ERR_DENIED, {}}};
      return {{0, {}}, {ERR_DENIED, {}}};
    case Call::cap_restrict: return {{0, {}}, {ERR_DENIED, {}}};
    case Call::net_info: {
      Bytes record = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 10, 0, 2, 15};
      record.resize(20);
      record[19] = std::uint8_t(chance(0.9) ? 1 : 0);
      return {{20, record}, {ERR_DENIED, {}}};
    }
    case Call::udp_bind: return {{below(65), {}}, {ERR_DENIED, {}}};
    case Call::udp_send: return {{args[2] >= 6 ? args[2] - 6 : 0, {}}, {ERR_TIMED_OUT, {}}, {ERR_DENIED, {}}};
    case Call::udp_recv: {
      Bytes record = {10, 0, 2, 2, 7, 0};
      Bytes payload = bytes_of("velmora-os-v0.8-udp-probe");
      record.insert(record.end(), payload.begin(), payload.end());
      return {{record.size(), record}, {ERR_TIMED_OUT, {}}, {ERR_DENIED, {}}};
    }
    case Call::udp_close: return {{0, {}}, {ERR_DENIED, {}}};
    case Call::net_resolve: return {{4, Bytes{10, 0, 2, 15}}, {ERR_DENIED, {}}};
    default: return {};
  }
}

}  // namespace sim::fuzz
