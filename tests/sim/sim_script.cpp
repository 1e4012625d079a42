#include "sim/sim_script.h"

#include <fstream>
#include <initializer_list>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kavren::sim {
namespace {

using nlohmann::json;

void allowOnly(const json& object, const char* where, std::initializer_list<const char*> keys) {
  if (!object.is_object()) throw std::invalid_argument(std::string(where) + ": not an object");
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) throw std::invalid_argument(std::string(where) + ": unknown key \"" + key + "\"");
  }
}

template <class T>
void read(const json& object, const char* key, T& into) {
  if (const auto it = object.find(key); it != object.end()) into = it->get<T>();
}

template <class T>
void read(const json& object, const char* key, std::optional<T>& into) {
  if (const auto it = object.find(key); it != object.end()) into = it->get<T>();
}

void readMillis(const json& object, const char* key, Millis& into) {
  if (const auto it = object.find(key); it != object.end()) into = Millis(it->get<std::int64_t>());
}

template <class E>
E oneOf(const std::string& text, const char* what,
        std::initializer_list<std::pair<const char*, E>> names) {
  for (const auto& [name, value] : names) {
    if (text == name) return value;
  }
  throw std::invalid_argument(std::string("unknown ") + what + " \"" + text + "\"");
}

SampleType sampleType(const std::string& text) {
  return oneOf<SampleType>(text, "sample_type",
                           {{"int16", SampleType::Int16},
                            {"int32", SampleType::Int32},
                            {"float32", SampleType::Float32},
                            {"float64", SampleType::Float64}});
}

Segment segment(const json& j) {
  allowOnly(j, "segment", {"rate",    "channels", "sample_type", "interleaved", "frames",
                           "count",   "signal",   "frequency",   "amplitude",   "pacing",
                           "flaw",    "pause_ms", "device",      "device_id",   "frames_ahead",
                           "lost_ms", "end",      "stall_ms",    "stop_error",  "skip_ms"});
  Segment s;
  read(j, "rate", s.format.sampleRate);
  read(j, "channels", s.format.channelCount);
  if (j.contains("sample_type")) s.format.sampleType = sampleType(j.at("sample_type"));
  read(j, "interleaved", s.format.interleaved);
  read(j, "frames", s.framesPerBuffer);
  read(j, "count", s.count);
  if (j.contains("signal")) {
    s.signal = oneOf<Signal>(j.at("signal"), "signal",
                             {{"sine", Signal::Sine},
                              {"silence", Signal::Silence},
                              {"square", Signal::Square},
                              {"right_sine", Signal::RightSine}});
  }
  read(j, "frequency", s.frequency);
  read(j, "amplitude", s.amplitude);
  if (j.contains("pacing")) {
    s.pacing = oneOf<Pacing>(j.at("pacing"), "pacing",
                             {{"realtime", Pacing::RealTime}, {"fast", Pacing::Fast}});
  }
  if (j.contains("flaw")) {
    s.flaw = oneOf<Flaw>(j.at("flaw"), "flaw",
                         {{"none", Flaw::None},
                          {"invalid", Flaw::Invalid},
                          {"no_format", Flaw::NoFormat},
                          {"no_borrow", Flaw::NoBorrow},
                          {"screen", Flaw::ScreenOutput},
                          {"bad_layout", Flaw::BadLayout}});
  }
  if (j.contains("pause_ms")) s.pause = Millis(j.at("pause_ms").get<std::int64_t>());
  read(j, "device", s.device);
  read(j, "device_id", s.deviceId);
  if (s.deviceId && !s.device) throw std::invalid_argument("segment: device_id without device");
  read(j, "frames_ahead", s.framesAhead);
  if (s.framesAhead != 0 && !s.device) {
    throw std::invalid_argument("segment: frames_ahead without device");
  }
  if (j.contains("lost_ms")) s.lost = Millis(j.at("lost_ms").get<std::int64_t>());
  if (const auto it = j.find("end"); it != j.end()) {
    allowOnly(*it, "end", {"domain", "code", "description", "gone_ms", "main_display"});
    StreamEnding ending;
    read(*it, "domain", ending.domain);
    read(*it, "code", ending.code);
    read(*it, "description", ending.description);
    readMillis(*it, "gone_ms", ending.gone);
    read(*it, "main_display", ending.mainDisplay);
    s.end = ending;
  }
  if (j.contains("stall_ms")) s.stall = Millis(j.at("stall_ms").get<std::int64_t>());
  read(j, "stop_error", s.stallStopError);
  if (j.contains("skip_ms")) s.skip = Millis(j.at("skip_ms").get<std::int64_t>());
  if (s.stallStopError && !s.stall)
    throw std::invalid_argument("segment: stop_error without stall_ms");
  if (s.framesPerBuffer == 0 && !s.pause && !s.device) {
    throw std::invalid_argument("segment: frames is 0");
  }
  return s;
}

FormatPattern pattern(const json& j) {
  allowOnly(j, "refuse", {"rate", "channels", "sample_type", "interleaved"});
  FormatPattern p;
  read(j, "rate", p.sampleRate);
  read(j, "channels", p.channelCount);
  if (j.contains("sample_type")) p.sampleType = sampleType(j.at("sample_type"));
  read(j, "interleaved", p.interleaved);
  return p;
}

}  // namespace

bool FormatPattern::matches(const AudioFormat& format) const {
  return (!sampleRate || *sampleRate == format.sampleRate) &&
         (!channelCount || *channelCount == format.channelCount) &&
         (!sampleType || *sampleType == format.sampleType) &&
         (!interleaved || *interleaved == format.interleaved);
}

Script defaultScript() {
  Script script;
  script.segments.push_back(Segment{});
  return script;
}

Script parseScript(const json& j) {
  allowOnly(j, "script",
            {"content", "add_output_error", "start", "stop", "segments", "converter", "failure",
             "heartbeat_ms"});
  Script s;
  if (const auto it = j.find("content"); it != j.end()) {
    allowOnly(*it, "content",
              {"displays", "error", "delay_ms", "names_default", "starts_without_target"});
    read(*it, "displays", s.displays);
    read(*it, "names_default", s.namesDefault);
    read(*it, "starts_without_target", s.startsWithoutTarget);
    read(*it, "error", s.contentError);
    readMillis(*it, "delay_ms", s.contentDelay);
  }
  read(j, "add_output_error", s.addOutputError);
  if (const auto it = j.find("start"); it != j.end()) {
    allowOnly(*it, "start", {"error", "delay_ms"});
    read(*it, "error", s.startError);
    readMillis(*it, "delay_ms", s.startDelay);
  }
  if (const auto it = j.find("stop"); it != j.end()) {
    allowOnly(*it, "stop", {"mode", "delay_ms", "deliver_during_stop"});
    if (it->contains("mode")) {
      s.stopMode = oneOf<StopMode>(it->at("mode"), "stop mode",
                                   {{"immediate", StopMode::Immediate},
                                    {"delayed", StopMode::Delayed},
                                    {"never", StopMode::Never}});
    }
    readMillis(*it, "delay_ms", s.stopDelay);
    read(*it, "deliver_during_stop", s.deliverDuringStop);
  }
  if (const auto it = j.find("segments"); it != j.end()) {
    for (const json& item : *it) s.segments.push_back(segment(item));
  }
  if (const auto it = j.find("converter"); it != j.end()) {
    allowOnly(*it, "converter", {"refuse", "zero_frames"});
    if (const auto refuse = it->find("refuse"); refuse != it->end()) {
      for (const json& item : *refuse) s.refuse.push_back(pattern(item));
    }
    read(*it, "zero_frames", s.zeroFrameConversions);
  }
  if (const auto it = j.find("failure"); it != j.end()) {
    allowOnly(*it, "failure", {"after_ms", "description"});
    s.failAfter = Millis(it->at("after_ms").get<std::int64_t>());
    read(*it, "description", s.failDescription);
  }
  if (const auto it = j.find("heartbeat_ms"); it != j.end()) {
    s.heartbeat = Millis(it->get<std::int64_t>());
  }
  return s;
}

Script loadScript(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("cannot read " + path);
  return parseScript(json::parse(in));
}

}  // namespace kavren::sim
