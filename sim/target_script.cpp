/*
 * Reads a line-based target script into a checked list of steps, then runs one command at a time
 * through that list inside Target. parse_target_script tracks whether the target would be
 * connected, disconnected or gone after each step, and rejects steps that a run could not perform;
 * it also links each repeat with its end through match. At run time, script_begin resets the nexus
 * and calls script_next. script_next handles control steps without delay and stops at the first
 * step that takes bus time. That step gets a callback which calls script_next again with the
 * command's tag. script_nexus looks the tag up afresh each time, so a command that has ended
 * meanwhile is ignored. script_message_out collects MESSAGE OUT bytes and sets the sync factor and
 * offset before going on.
 */
#include "target_script.h"

#include <algorithm>
#include <charconv>

#include "target.h"

namespace sim {

// ---------------------------------------------------------------------------
// Reading a script

namespace {

// One hour, the cap parse_duration applies both before scaling the whole part and after adding the
// fraction.
constexpr Nanos kLongestDuration = 3600 * kSecond;
// The largest byte count of one data or command step: what a 16-bit
// transfer count of a real target could ask for in one phase, and more.
constexpr std::uint64_t kMostBytes = 1u << 24;
constexpr std::size_t kMostMessageBytes = 258;  // EXTENDED, length 0 (= 256), 256 bytes

// Splits on space, tab and CR, so CRLF text reads like LF text. Runs of separators give no empty
// words, so a blank line gives an empty vector. The views point into line.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The whole text must be digits of the base: "12x" stops at 'x' and gives nothing. An empty text
// gives nothing, and so does a value too large for 64 bits (from_chars reports
// result_out_of_range).
std::optional<std::uint64_t> number_of(std::string_view text, int base = 10) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// At most two hex digits, so "0FF" is refused even though its value fits in a byte.
std::uint8_t hex_byte(std::string_view text, unsigned line) {
  auto v = number_of(text, 16);
  if (!v || *v > 0xFF || text.size() > 2) throw ScriptError(line, "\"" + std::string(text) + "\" is not a hex byte");
  return static_cast<std::uint8_t>(*v);
}

// What the connection is while the script runs, for the checks.
enum class Link : std::uint8_t { kConnected, kDisconnected, kGone };

}  // namespace

// Leading digits and dots form the number, and the rest must be exactly a unit. For "1.5s", the
// whole part is 1 × kSecond and the fraction "5" adds 5 × kSecond/10. For "1.5ns", place drops to
// 0 and the duration is refused.
std::optional<Nanos> parse_duration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) ++digits;
  std::string_view number = text.substr(0, digits);
  std::string_view unit = text.substr(digits);
  Nanos scale = 0;
  if (unit == "ns") scale = 1;
  else if (unit == "us") scale = kMicrosecond;
  else if (unit == "ms") scale = kMillisecond;
  else if (unit == "s") scale = kSecond;
  else return std::nullopt;
  std::string_view whole = number.substr(0, number.find('.'));
  std::string_view fraction = number.find('.') == std::string_view::npos ? "" : number.substr(number.find('.') + 1);
  // Refuses ".5s" (no whole part) and "1.2.3s" (a second dot).
  if (whole.empty() || fraction.find('.') != std::string_view::npos) return std::nullopt;
  // Refuses "1.s", a dot with no fraction after it.
  if (number.find('.') != std::string_view::npos && fraction.empty()) return std::nullopt;
  auto w = number_of(whole);
  // Comparing against hour/scale before multiplying keeps w × scale within an hour, so the product
  // cannot overflow.
  if (!w || *w > kLongestDuration / scale) return std::nullopt;
  Nanos value = *w * scale;
  // The fraction, exactly, down to a nanosecond.
  Nanos place = scale;
  for (char c : fraction) {
    place /= 10;
    if (place == 0) return std::nullopt;  // finer than a nanosecond
    value += static_cast<Nanos>(c - '0') * place;
  }
  // The fraction alone can cross the cap: "3600.5s" passes the check above but ends here.
  if (value > kLongestDuration) return std::nullopt;
  return value;
}

TargetScript parse_target_script(std::string_view text) {
  TargetScript script;
  // Open repeats: index of the step, and the link state where it began.
  std::vector<std::pair<std::size_t, Link>> open;
  Link link = Link::kConnected;
  unsigned line_no = 0;
  std::size_t start = 0;
  // Using <= lets the last line be read even without a trailing newline. Empty text makes one pass
  // over an empty line and returns a script with no steps.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto words = words_of(line);
    if (words.empty()) {
      // A blank last line ends the text; other blank or comment-only lines are skipped.
      if (end == text.size()) break;
      continue;
    }

    ScriptStep step;
    step.line = line_no;
    const std::string_view name = words[0];
    const std::size_t args = words.size() - 1;
    // The message only tells apart zero and one argument, the only counts it is called with.
    auto want_args = [&](std::size_t n) {
      if (args != n)
        throw ScriptError(line_no, std::string(name) + " takes " + (n == 0 ? "no argument" : "one argument"));
    };
    auto count_arg = [&] {
      want_args(1);
      auto n = number_of(words[1]);
      if (!n || *n == 0 || *n > kMostBytes)
        throw ScriptError(line_no, std::string(name) + " needs a byte count from 1 to " + std::to_string(kMostBytes));
      return *n;
    };
    // Only wait, reselect, repeat and end clear this; every other step must start while connected.
    bool needs_connection = true;
    if (name == "datain") {
      step.kind = ScriptStep::Kind::kDataIn;
      step.count = count_arg();
    } else if (name == "dataout") {
      step.kind = ScriptStep::Kind::kDataOut;
      step.count = count_arg();
    } else if (name == "command") {
      step.kind = ScriptStep::Kind::kCommand;
      step.count = count_arg();
    } else if (name == "status") {
      want_args(1);
      step.kind = ScriptStep::Kind::kStatus;
      step.bytes = {hex_byte(words[1], line_no)};
    } else if (name == "msgin") {
      if (args == 0) throw ScriptError(line_no, "msgin needs at least one message byte");
      if (args > kMostMessageBytes) throw ScriptError(line_no, "msgin takes at most 258 bytes");
      step.kind = ScriptStep::Kind::kMessageIn;
      for (std::size_t i = 1; i < words.size(); ++i) step.bytes.push_back(hex_byte(words[i], line_no));
    } else if (name == "msgout") {
      want_args(0);
      step.kind = ScriptStep::Kind::kMessageOut;
    } else if (name == "wait") {
      want_args(1);
      step.kind = ScriptStep::Kind::kWait;
      auto d = parse_duration(words[1]);
      if (!d || *d == 0)
        throw ScriptError(line_no, "wait needs a duration such as 20us, 400ms or 2s (above 0, at most an hour)");
      step.duration = *d;
      needs_connection = false;
    } else if (name == "disconnect") {
      want_args(0);
      step.kind = ScriptStep::Kind::kDisconnect;
    } else if (name == "reselect") {
      want_args(0);
      step.kind = ScriptStep::Kind::kReselect;
      needs_connection = false;
    } else if (name == "busfree") {
      want_args(0);
      step.kind = ScriptStep::Kind::kBusFree;
    } else if (name == "repeat") {
      want_args(1);
      step.kind = ScriptStep::Kind::kRepeat;
      // UINT64_MAX can only come from the word forever, because a number equal to kForever is
      // refused. A count of 0 is allowed, and the run then skips the body.
      if (words[1] == "forever") {
        step.count = ScriptStep::kForever;
      } else {
        auto n = number_of(words[1]);
        if (!n || *n == ScriptStep::kForever) throw ScriptError(line_no, "repeat needs a count or forever");
        step.count = *n;
      }
      needs_connection = false;
    } else if (name == "end") {
      want_args(0);
      step.kind = ScriptStep::Kind::kEnd;
      needs_connection = false;
    } else {
      throw ScriptError(line_no, "unknown step \"" + std::string(name) + "\"");
    }

    // These checks use the link state before this step changes it, so they test the state the step
    // begins in.
    if (link == Link::kGone && step.kind != ScriptStep::Kind::kEnd)
      throw ScriptError(line_no, "nothing can follow busfree: the command is gone");
    if (needs_connection && link != Link::kConnected)
      throw ScriptError(line_no, std::string(name) + " needs the connection; the target has disconnected");
    if (step.kind == ScriptStep::Kind::kReselect && link != Link::kDisconnected)
      throw ScriptError(line_no, "reselect needs a disconnection first");

    // The position this step will take once it is pushed, used for pairing repeat with end.
    const std::size_t index = script.steps.size();
    switch (step.kind) {
      case ScriptStep::Kind::kDisconnect: link = Link::kDisconnected; break;
      case ScriptStep::Kind::kReselect: link = Link::kConnected; break;
      case ScriptStep::Kind::kBusFree: link = Link::kGone; break;
      case ScriptStep::Kind::kRepeat: open.push_back({index, link}); break;
      case ScriptStep::Kind::kEnd: {
        if (open.empty()) throw ScriptError(line_no, "end without repeat");
        auto [at, before] = open.back();
        open.pop_back();
        // A repeat directly followed by its end has no steps between them.
        if (at + 1 == index) throw ScriptError(line_no, "the repeat from line " + std::to_string(script.steps[at].line) + " is empty");
        if (link != before)
          throw ScriptError(line_no, "the steps of the repeat from line " + std::to_string(script.steps[at].line) +
                                         " must leave the connection as they found it");
        // script_next uses the repeat's match to jump past the body when the count is 0.
        script.steps[at].match = index;
        step.match = at;
        break;
      }
      default: break;
    }
    script.steps.push_back(std::move(step));
    if (end == text.size()) break;
  }
  // The error points at the innermost repeat that is still open.
  if (!open.empty())
    throw ScriptError(script.steps[open.back().first].line, "repeat without end");
  return script;
}

// ---------------------------------------------------------------------------
// Running a script: the target's side

Target::Nexus* Target::script_nexus(std::uint64_t tag) {
  // The current nexus comes first, then the disconnected ones. Callbacks re-resolve by tag,
  // because a nexus can move between these places or be removed.
  if (cur_ && cur_->tag == tag) return &*cur_;
  for (Nexus& n : disconnected_)
    if (n.tag == tag) return &n;
  return nullptr;
}

// Needs cur_ to hold the command that has just taken its CDB. The data pointer and the saved
// pointer both start at 0.
void Target::script_begin() {
  Nexus& n = *cur_;
  n.stage = Stage::kScript;
  n.script = ScriptCursor{};
  n.pos = n.saved = 0;
  script_next(n.tag);
}

void Target::script_next(std::uint64_t tag) {
  Nexus* n = script_nexus(tag);
  if (!n) return;  // ended meanwhile (bus reset, ABORT)
  const auto& steps = settings_.faults.script->steps;
  // Control steps take no time; the loop ends at the first step that does.
  for (;;) {
    ScriptCursor& c = n->script;
    // Reached when the last step finished or the last loop pass ended.
    if (c.next >= steps.size()) {
      // Off the end: the bus goes free, the command is forgotten.
      if (cur_ && cur_->tag == tag) drop_connection();
      else std::erase_if(disconnected_, [tag](const Nexus& d) { return d.tag == tag; });
      return;
    }
    const ScriptStep& s = steps[c.next];
    if (s.kind == ScriptStep::Kind::kRepeat) {
      if (s.count == 0) {
        c.next = s.match + 1;
      } else {
        // Example with repeat 2: this pushes (r, 2). The first end leaves 1 and jumps back to r+1;
        // the second leaves 0, pops the entry and moves on.
        c.loops.push_back({c.next, s.count});
        ++c.next;
      }
      continue;
    }
    if (s.kind == ScriptStep::Kind::kEnd) {
      // The loops entry always exists here: parsing pairs every end with a repeat, and a repeat
      // with count 0 jumps past its end.
      auto& [at, left] = c.loops.back();
      // A forever loop is never counted down, so it only ends when the command does.
      if (left != ScriptStep::kForever) --left;
      if (left == 0) {
        c.loops.pop_back();
        ++c.next;
      } else {
        c.next = at + 1;
      }
      continue;
    }
    // The cursor moves on before the step starts, so the callback resumes at the step after it.
    ++c.next;
    // The callback captures the tag, not n, since n may be stale by the time it runs.
    auto next = [this, tag] { script_next(tag); };
    switch (s.kind) {
      case ScriptStep::Kind::kDataIn: {
        n->script_buf.resize(s.count);
        for (std::size_t i = 0; i < s.count; ++i) {
          const std::size_t p = n->pos + i;
          // Past the command's own data, the byte is the position mod 256: with 256 bytes of data,
          // position 300 sends 44.
          n->script_buf[i] = p < n->cmd.data_in.size() ? n->cmd.data_in[p] : static_cast<std::uint8_t>(p);
        }
        n->pos += s.count;
        send_bytes(Phase::kDataIn, n->script_buf.data(), s.count, next);
        return;
      }
      case ScriptStep::Kind::kDataOut:
      case ScriptStep::Kind::kCommand:
        n->script_buf.clear();
        n->script_buf.reserve(s.count);
        // Only DATA OUT moves the data pointer; extra COMMAND bytes do not.
        if (s.kind == ScriptStep::Kind::kDataOut) n->pos += s.count;
        receive_bytes(s.kind == ScriptStep::Kind::kDataOut ? Phase::kDataOut : Phase::kCommand, &n->script_buf,
                      s.count, next);
        return;
      case ScriptStep::Kind::kStatus:
        n->script_buf = s.bytes;
        // The byte is copied into the nexus's buffer so it still exists while the transfer runs.
        send_bytes(Phase::kStatus, n->script_buf.data(), 1, next);
        return;
      case ScriptStep::Kind::kMessageIn: {
        // The pointer messages act as the target sends them; the message
        // itself goes out as any other (send_message keeps the SDTR in
        // force), and proceed() comes back here.
        for (std::size_t i = 0; i < s.bytes.size(); ++i) {
          const std::uint8_t b = s.bytes[i];
          if (b == static_cast<std::uint8_t>(Message::kExtended)) {
            // Skips the length byte and the bytes it counts, where length 0 means 256. For 01 03
            // 01 xx yy starting at i=0, i becomes 4 and the loop's ++ moves past yy.
            i += (i + 1 < s.bytes.size() && s.bytes[i + 1] ? s.bytes[i + 1] : 256) + 1;
          } else if (b >= 0x20 && b <= 0x2F) {
            // Bytes 0x20 to 0x2F are the two-byte messages; their second byte is skipped so it is
            // not read as a message.
            ++i;
          } else if (b == static_cast<std::uint8_t>(Message::kSaveDataPointers)) {
            n->saved = n->pos;
          } else if (b == static_cast<std::uint8_t>(Message::kRestorePointers)) {
            n->pos = n->saved;
          } else if (b == static_cast<std::uint8_t>(Message::kMessageReject) && n->script_took_sdtr) {
            sync_factor_ = sync_offset_ = 0;  // the initiator's SDTR, rejected
          }
        }
        // Cleared so that a later MESSAGE REJECT does not undo a setting again.
        n->script_took_sdtr = false;
        queue_message(s.bytes);
        send_message();
        return;
      }
      case ScriptStep::Kind::kMessageOut:
        n->script_buf.clear();
        receive_bytes(Phase::kMessageOut, &n->script_buf, 1, [this, tag] { script_message_out(tag); });
        return;
      case ScriptStep::Kind::kWait:
        // If gen_ has changed since scheduling, the wakeup is dropped.
        clock_.schedule_in(s.duration, [this, g = gen_, tag] {
          if (g == gen_) script_next(tag);
        });
        return;
      case ScriptStep::Kind::kDisconnect: {
        // The nexus leaves cur_ for disconnected_. n is then pointed at the new element, because
        // both the old slot and any earlier element pointer can be stale after the push.
        Nexus moved = std::move(*cur_);
        moved.ready = false;  // waits for the script's reselect
        cur_.reset();
        release_bus();
        disconnected_.push_back(std::move(moved));
        n = &disconnected_.back();
        continue;  // goes on while disconnected: a wait, or the reselect
      }
      case ScriptStep::Kind::kReselect:
        // Restores the saved data pointer on reselection.
        n->pos = n->saved;
        n->ready = true;
        try_reselect();  // reselect_answered() sends IDENTIFY, then proceed() comes back here
        return;
      case ScriptStep::Kind::kBusFree:
        drop_connection();
        return;
      // Never reached: repeat and end were handled before the switch.
      case ScriptStep::Kind::kRepeat:
      case ScriptStep::Kind::kEnd:
        break;
    }
  }
}

void Target::script_message_out(std::uint64_t tag) {
  Nexus* n = script_nexus(tag);
  if (!n) return;
  constexpr std::size_t kMaxMessageOut = 2 + 256 + 16;  // as in message_out_next()
  // Bytes are taken one at a time while x_.atn_at_ack holds, up to the cap.
  if (x_.atn_at_ack && n->script_buf.size() < kMaxMessageOut) {
    receive_bytes(Phase::kMessageOut, &n->script_buf, 1, [this, tag] { script_message_out(tag); });
    return;
  }
  // Nothing is answered; only the transfer mode follows what was said to
  // the target's own SDTR: a MESSAGE REJECT makes it asynchronous, an SDTR
  // from the initiator is the setting both sides now use.
  const std::vector<std::uint8_t>& m = n->script_buf;
  // Only acts when the target's own SDTR is still outstanding. The first REJECT or SDTR found
  // decides the mode.
  if (last_sent_extended_sdtr_) {
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i] == static_cast<std::uint8_t>(Message::kMessageReject)) {
        sync_factor_ = sync_offset_ = 0;
        last_sent_extended_sdtr_ = false;
        break;
      }
      // i + 4 < m.size() makes sure all five bytes of the SDTR are present. A zero factor forces
      // the offset to 0.
      if (m[i] == static_cast<std::uint8_t>(Message::kExtended) && i + 4 < m.size() && m[i + 1] == 3 &&
          m[i + 2] == kExtendedSdtr) {
        sync_factor_ = m[i + 3];
        sync_offset_ = m[i + 3] ? m[i + 4] : 0;
        last_sent_extended_sdtr_ = false;
        n->script_took_sdtr = true;
        break;
      }
    }
  }
  script_next(tag);
}

}  // namespace sim
