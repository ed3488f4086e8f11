// One side of a call on the real engine in a process of its own, driven line by line: commands
// on standard input, events on standard output. Descriptions and candidates go through the
// driver to the other side; the driver also degrades this side's outgoing link and reads what
// arrived.
//
// Commands:
//   offer | remote <offer|answer> <sdp> | candidate <mid> <index> <line>
//   send <count> <prefix>        reliable ordered messages <prefix>0 .. <prefix><count-1>
//   link <loss> <jitter_ms>      loss share and jitter on every packet this side sends
//   outage <ms>                  nothing leaves or arrives for that long
//   spoil                        flips one byte of the next RTP packet sent
//   drop <n> <payload type>      loses every nth RTP packet of that payload type this side sends
//   measure                      starts the audio and video counts afresh
//   stats | quit
// Events:
//   port <n> | sdp <type> <sdp> | candidate <mid> <index> <line> | state <state> | open
//   message <text> | video <frames> <width>x<height>
//   audio <blocks> <longest silent ms> <longest quiet ms>   since `measure`, after the voice was
//             first heard: silent is nothing played (no concealment either), quiet is below
//             speech level (concealment that has faded)
//   back <ms>  the first frame after an outage, that long after this side's link came back
//   spoiled | stats <json>
// Descriptions and lines are escaped onto one line (\n, \r, \\).
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "engine_peer.h"
#include "webrtc/network.h"

namespace {

using webrtc::tools::OneLine;
using webrtc::tools::SteadyMicros;

std::mutex out_lock;
void Say(const std::string& line) {
  std::lock_guard lock(out_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What this side played and showed since the last `measure`.
struct Counts {
  std::mutex lock;
  // Audio: blocks played, whether the voice was heard yet, the current and longest silent and
  // quiet runs.
  long blocks = 0;
  bool heard = false;
  long silent = 0, longest_silent = 0, quiet = 0, longest_quiet = 0;
  // Video: frames shown, the last size; when the link came back after an outage (0: none).
  long frames = 0;
  std::int64_t back_at_us = 0;
};

// Peaks of a played block: above kAudible it is speech (the voice never goes below 3,000);
// at most kSilent nothing was played.
constexpr int kAudible = 300;
constexpr int kSilent = 16;

}  // namespace

// Arguments: `silence` (the microphone hears nothing) or `speech`, then `red` for voice in RED.
int main(int argc, char** argv) {
  Counts counts;
  // 3: conditions set, 1: armed, 2: spoiling the current packet, 0: idle
  std::atomic<int> spoil{0};
  std::atomic<int> port{0};

  webrtc::tools::PeerOptions options;
  options.layers = webrtc::tools::ThreeLayers(600'000);
  if (argc > 1 && std::string(argv[1]) == "silence") options.voice = webrtc::tools::Voice::kSilence;
  options.red = argc > 2 && std::string(argv[2]) == "red";
  // `drop`: every nth packet of the payload type is lost; the tap (on the network thread, before
  // the socket reads the conditions for the packet) sets them for each packet.
  std::atomic<int> drop_every{0}, drop_type{-1};
  int drop_count = 0;  // network thread
  bool dropping = false;
  webrtc::tools::PeerCallbacks cb;
  cb.on_description = [](const std::string& type, const std::string& sdp) {
    Say("sdp " + type + " " + OneLine(sdp));
  };
  cb.on_candidate = [](const std::string& mid, int index, const std::string& line) {
    Say("candidate " + mid + " " + std::to_string(index) + " " + OneLine(line));
  };
  cb.on_state = [](const std::string& s) { Say("state " + s); };
  cb.on_channel_open = [] { Say("open"); };
  cb.on_message = [](const std::string& text) { Say("message " + text); };
  cb.on_played = [&](int peak, std::int64_t) {
    std::lock_guard lock(counts.lock);
    ++counts.blocks;
    if (peak > kAudible) counts.heard = true;
    if (counts.heard) {
      counts.quiet = peak > kAudible ? 0 : counts.quiet + 1;
      counts.silent = peak > kSilent ? 0 : counts.silent + 1;
      counts.longest_quiet = std::max(counts.longest_quiet, counts.quiet);
      counts.longest_silent = std::max(counts.longest_silent, counts.silent);
    }
    if (counts.blocks % 100 == 0)
      Say("audio " + std::to_string(counts.blocks) + " " +
          std::to_string(counts.longest_silent * 10) + " " +
          std::to_string(counts.longest_quiet * 10));
  };
  cb.on_frame = [&](int w, int h, std::int64_t, std::int64_t now) {
    std::lock_guard lock(counts.lock);
    ++counts.frames;
    if (counts.back_at_us && now >= counts.back_at_us) {
      Say("back " + std::to_string((now - counts.back_at_us) / 1000));
      counts.back_at_us = 0;
    }
    if (counts.frames == 1 || counts.frames % 30 == 0)
      Say("video " + std::to_string(counts.frames) + " " + std::to_string(w) + "x" +
          std::to_string(h));
  };

  auto peer = webrtc::tools::EnginePeer::Create(options, std::move(cb));
  if (!peer) return 1;
  port = peer->port();
  auto& network = webrtc::control::Network::instance();
  // Flips a byte of the first RTP packet after `spoil`: the conditions hold for that packet only
  // (the socket reads them again after the tap, so they reach the packet the tap saw).
  network.SetTap([&](int from, int, const std::vector<std::uint8_t>& packet) {
    if (from != port) return;
    if (drop_every > 0) {
      bool drop = packet.size() > 12 && (packet[0] & 0xc0) == 0x80 &&
                  (packet[1] & 0x7f) == drop_type && ++drop_count % drop_every == 0;
      if (drop != dropping) {
        webrtc::control::LinkConditions c;
        c.loss = drop ? 1 : 0;
        network.SetConditions(port, c);
        dropping = drop;
      }
      return;
    }
    int state = spoil.load();
    if (state == 3) {
      // This packet may have gone out before the empty conditions held; every later one is
      // tapped before it leaves.
      spoil = 1;
    } else if (state == 2) {
      network.ClearConditions(port);
      spoil = 0;
      Say("spoiled");
    } else if (state == 1 && packet.size() > 12 && (packet[0] & 0xc0) == 0x80 &&
               (packet[1] < 192 || packet[1] > 223)) {
      webrtc::control::LinkConditions flip;
      flip.corrupt = 1;
      network.SetConditions(port, flip);
      spoil = 2;
    }
  });
  Say("port " + std::to_string(port));

  std::thread outage;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "offer") {
      peer->Offer();
    } else if (command == "remote") {
      std::string type, sdp;
      in >> type >> std::ws;
      std::getline(in, sdp);
      if (!peer->SetRemote(type, webrtc::tools::FromOneLine(sdp))) Say("error remote");
    } else if (command == "candidate") {
      std::string mid, text;
      int index = 0;
      in >> mid >> index >> std::ws;
      std::getline(in, text);
      if (!peer->AddCandidate(mid, index, webrtc::tools::FromOneLine(text))) Say("error candidate");
    } else if (command == "send") {
      int n = 0;
      std::string prefix;
      in >> n >> prefix;
      for (int i = 0; i < n; ++i) {
        if (!peer->Send(prefix + std::to_string(i))) Say("error send");
      }
    } else if (command == "link") {
      double loss = 0, jitter_ms = 0;
      in >> loss >> jitter_ms;
      webrtc::control::LinkConditions c;
      c.loss = loss;
      c.jitter = std::chrono::microseconds(std::int64_t(jitter_ms * 1000));
      c.seed = std::uint64_t(port.load());
      network.SetConditions(port, c);
    } else if (command == "outage") {
      int ms = 0;
      in >> ms;
      if (outage.joinable()) outage.join();
      network.Cut(port, true);
      // The driver cannot wait on a clock of ours, so the link comes back from here.
      outage = std::thread([&, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        {
          std::lock_guard lock(counts.lock);
          counts.back_at_us = SteadyMicros();
        }
        network.Cut(port, false);
      });
    } else if (command == "drop") {
      int every = 0, type = -1;
      in >> every >> type;
      // Conditions that change nothing, so every packet passes the tap before it leaves.
      network.SetConditions(port, webrtc::control::LinkConditions{});
      drop_type = type;
      drop_every = every;
    } else if (command == "spoil") {
      // Conditions that change nothing, so every packet passes the tap before it leaves.
      network.SetConditions(port, webrtc::control::LinkConditions{});
      spoil = 3;
    } else if (command == "measure") {
      std::lock_guard lock(counts.lock);
      counts.blocks = counts.frames = 0;
      counts.silent = counts.longest_silent = counts.quiet = counts.longest_quiet = 0;
      counts.heard = false;
    } else if (command == "stats") {
      Say("stats " + peer->Stats());
    } else if (command == "quit") {
      break;
    }
  }
  if (outage.joinable()) outage.join();
  network.SetTap(nullptr);
  peer.reset();
  return 0;
}
