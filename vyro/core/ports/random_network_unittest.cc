// A seeded random network of three or four nodes: random sends (some
// carrying pipe ends to other nodes), closes, fuses, new pipes across
// nodes, node losses and random delivery order. A model of every pipe end
// says what each read must give. Once traffic stops, messages of pipes that
// no lost node ever touched were neither lost nor reordered, every proxy
// on a live node is gone, and every live node can shut down cleanly.
//
// A failure names its seed; VYRO_PORTS_SEED=<seed> runs that seed alone.
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/ports/port_locker.h"
#include "vyro/core/ports/test/test_network.h"

namespace vyro::core::ports {
namespace {

using test::NewMessage;
using test::PayloadOf;
using test::TestNetwork;
using test::TestRandom;

struct Pipe {
  std::set<size_t> touched;  // nodes its ends or their proxies were on
  bool damaged = false;      // a node it touched was lost
};

struct End {
  enum class State { kHeld, kInTransit, kClosed, kGone };
  int id = 0;
  State state = State::kHeld;
  size_t node = 0;
  PortRef port;
  End* peer = nullptr;
  std::shared_ptr<Pipe> pipe;
  // While in transit: the end that sent the message carrying it.
  End* carrier = nullptr;
  int sent = 0;      // messages this end sent, numbered from 0
  int received = 0;  // messages it read
  bool saw_peer_closed = false;
};

class RandomNetwork {
 public:
  RandomNetwork(uint64_t seed, size_t num_nodes, bool lose_nodes)
      : random_(seed),
        net_(num_nodes),
        lose_nodes_(lose_nodes),
        trace_(std::getenv("VYRO_PORTS_TRACE") != nullptr) {}

  // Runs `steps` random operations, then lets the traffic stop and checks.
  void Run(int steps) {
    for (int step = 0; step < steps && !testing::Test::HasFailure(); ++step) Step();
    if (testing::Test::HasFailure()) return;
    Drain();
    CheckQuiet();
  }

 private:
  bool Alive(size_t node) const { return net_.alive(node); }

  size_t RandomLiveNode() {
    for (;;) {
      size_t node = random_.Below(net_.size());
      if (Alive(node)) return node;
    }
  }

  std::vector<End*> HeldEnds(size_t node) {
    std::vector<End*> held;
    for (auto& end : ends_) {
      if (end->state == End::State::kHeld && end->node == node) held.push_back(end.get());
    }
    return held;
  }

  std::pair<End*, End*> NewEnds(size_t node0, PortRef port0, size_t node1, PortRef port1) {
    auto pipe = std::make_shared<Pipe>();
    pipe->touched = {node0, node1};
    End* ends[2];
    for (int i = 0; i < 2; ++i) {
      auto end = std::make_unique<End>();
      end->id = static_cast<int>(ends_.size());
      end->node = i == 0 ? node0 : node1;
      end->port = i == 0 ? port0 : port1;
      end->pipe = pipe;
      ends[i] = end.get();
      ends_.push_back(std::move(end));
    }
    ends[0]->peer = ends[1];
    ends[1]->peer = ends[0];
    return {ends[0], ends[1]};
  }

  void Step() {
    size_t choice = random_.Below(100);
    if (choice < 8) {
      CreateLocalPipe();
    } else if (choice < 14) {
      ConnectNodes();
    } else if (choice < 44) {
      SendOne();
    } else if (choice < 62) {
      ReadOne();
    } else if (choice < 67) {
      CloseOne();
    } else if (choice < 71) {
      FuseTwo();
    } else if (choice < 72) {
      LoseOne();
    } else {
      for (size_t i = random_.Below(6); i > 0; --i) net_.DeliverRandom(random_);
    }
  }

  void CreateLocalPipe() {
    if (ends_.size() > 120) return;
    size_t node = RandomLiveNode();
    PortRef a, b;
    ASSERT_EQ(net_.node(node).CreatePortPair(&a, &b), kPortsOk);
    auto [x, y] = NewEnds(node, a, node, b);
    Trace("pipe ", x->id, "-", y->id, " on ", node, " ", a.name(), " ", b.name());
  }

  // The way an invitation joins two nodes: two fresh pairs, one port of
  // each merged; the traffic of the merge goes with everything else.
  void ConnectNodes() {
    if (ends_.size() > 120) return;
    size_t i = RandomLiveNode();
    size_t j = RandomLiveNode();
    if (i == j) return;
    PortRef a0, a1, b0, b1;
    ASSERT_EQ(net_.node(i).CreatePortPair(&a0, &a1), kPortsOk);
    ASSERT_EQ(net_.node(j).CreatePortPair(&b0, &b1), kPortsOk);
    {
      SinglePortLocker locker(&b1);
      locker.port()->merge_pending = true;
    }
    ASSERT_EQ(net_.node(i).MergePorts(a1, net_.name(j), b1.name()), kPortsOk);
    pending_merges_.push_back({i, j, b1});
    auto [x, y] = NewEnds(i, a0, j, b0);
    Trace("pipe ", x->id, " on ", i, " - ", y->id, " on ", j, " ", a0.name(), " ", a1.name(),
          " ", b0.name(), " ", b1.name());
  }

  void SendOne() {
    size_t node = RandomLiveNode();
    std::vector<End*> held = HeldEnds(node);
    if (held.empty()) return;
    End* from = held[random_.Below(held.size())];
    End* carried = nullptr;
    // Ends are carried only to an end that is held: one in transit could
    // end up inside the queue of the very end it carries, and that cycle
    // (the host's own doing) is unreachable for ever.
    if (random_.Below(3) == 0 && from->peer->state == End::State::kHeld) {
      End* candidate = held[random_.Below(held.size())];
      if (candidate != from && candidate != from->peer) carried = candidate;
    }
    std::ostringstream payload;
    payload << from->id << ":" << from->sent;
    std::vector<PortName> ports;
    if (carried) {
      payload << ":" << carried->id;
      ports.push_back(carried->port.name());
    }
    int rv = net_.node(node).SendUserMessage(from->port, NewMessage(payload.str(), ports));
    Trace("send ", payload.str(), " on ", node, " -> ", rv);
    if (rv == kPortsOk) {
      ++from->sent;
      if (carried) {
        carried->state = End::State::kInTransit;
        carried->port = PortRef();
        carried->carrier = from;
        carried->pipe->touched.insert(from->pipe->touched.begin(), from->pipe->touched.end());
        if (from->pipe->damaged) carried->pipe->damaged = true;
        // Sent to an end that is closed already: it is closed on arrival.
        if (from->peer->state == End::State::kClosed) SystemClosed(carried);
      }
      return;
    }
    ASSERT_EQ(rv, kPortsErrorPeerClosed) << "send from end " << from->id;
    EXPECT_TRUE(from->pipe->damaged || from->peer->state == End::State::kClosed)
        << "end " << from->id << " saw its peer closed while end " << from->peer->id
        << " is open";
    if (carried) SystemClosed(carried);
  }

  // An end the node closes itself: carried by a message that was dropped.
  void SystemClosed(End* end) {
    if (end->state == End::State::kClosed || end->state == End::State::kGone) return;
    Trace("closed by the node: ", end->id);
    end->state = End::State::kClosed;
    end->port = PortRef();
    ClosedWithUnread(end);
  }

  // Ends on their way to `end` are closed when it closes.
  void ClosedWithUnread(End* end) {
    for (auto& other : ends_) {
      if (other->state == End::State::kInTransit && other->carrier &&
          other->carrier->peer == end) {
        SystemClosed(other.get());
      }
    }
  }

  // Reads one message from `end`; false when there was none.
  bool ReadFrom(End* end) {
    std::unique_ptr<UserMessageEvent> message;
    int rv = net_.node(end->node).TakeNextMessage(end->port, &message);
    Trace("read ", end->id, " -> ", rv, " ", message ? PayloadOf(*message) : std::string());
    if (rv == kPortsErrorPeerClosed) {
      end->saw_peer_closed = true;
      if (!end->pipe->damaged) {
        EXPECT_EQ(end->peer->state, End::State::kClosed) << "end " << end->id;
        EXPECT_EQ(end->received, end->peer->sent) << "end " << end->id << " lost messages";
      }
      return false;
    }
    EXPECT_EQ(rv, kPortsOk);
    if (!message) return false;
    int sender = -1, seq = -1, carried_id = -1;
    std::string payload = PayloadOf(*message);
    std::istringstream in(payload);
    char colon;
    in >> sender >> colon >> seq;
    if (in >> colon) in >> carried_id;
    EXPECT_EQ(sender, end->peer->id) << "end " << end->id << " read " << payload;
    EXPECT_EQ(seq, end->received) << "end " << end->id << " read " << payload
                                  << " out of order or after a loss";
    ++end->received;
    if (carried_id >= 0) {
      End* carried = ends_[carried_id].get();
      PortRef port;
      bool found = message->num_ports() == 1 &&
                   net_.node(end->node).FindPort(message->ports()[0], &port) == kPortsOk;
      if (carried->state == End::State::kInTransit && found) {
        carried->state = End::State::kHeld;
        carried->node = end->node;
        // The carrying pipe's end may have moved since the message left.
        carried->pipe->touched.insert(end->node);
        carried->port = port;
        carried->carrier = nullptr;
      } else {
        EXPECT_TRUE(carried->pipe->damaged || carried->state == End::State::kClosed)
            << "end " << carried_id << " arrived without its port";
        if (found) net_.node(end->node).ClosePort(port);
        if (carried->state == End::State::kInTransit) carried->state = End::State::kGone;
      }
    }
    return true;
  }

  void ReadOne() {
    size_t node = RandomLiveNode();
    std::vector<End*> held = HeldEnds(node);
    if (held.empty()) return;
    ReadFrom(held[random_.Below(held.size())]);
  }

  void CloseOne() {
    size_t node = RandomLiveNode();
    std::vector<End*> held = HeldEnds(node);
    if (held.empty()) return;
    End* end = held[random_.Below(held.size())];
    ASSERT_EQ(net_.node(node).ClosePort(end->port), kPortsOk);
    Trace("close ", end->id);
    end->state = End::State::kClosed;
    end->port = PortRef();
    ClosedWithUnread(end);
  }

  // Fuses two fresh ends of different pipes on one node: their peers
  // become one pipe.
  void FuseTwo() {
    size_t node = RandomLiveNode();
    std::vector<End*> fresh;
    for (End* end : HeldEnds(node)) {
      if (end->sent == 0 && end->received == 0 && !end->saw_peer_closed && !end->pipe->damaged)
        fresh.push_back(end);
    }
    if (fresh.size() < 2) return;
    End* a = fresh[random_.Below(fresh.size())];
    End* b = fresh[random_.Below(fresh.size())];
    if (a == b || a->peer == b) return;
    // A message on its way to a or b that carries an end of the other
    // pipe would, after the fuse, carry that end to its own peer: a port
    // sent through itself, which moves for ever. The host's own doing,
    // left out here.
    for (auto& other : ends_) {
      if (other->state == End::State::kInTransit &&
          (other->carrier->peer == a || other->carrier->peer == b))
        return;
    }
    ASSERT_EQ(net_.node(node).MergeLocalPorts(a->port, b->port), kPortsOk);
    Trace("fuse ", a->id, " and ", b->id, " on ", node);
    auto pipe = std::make_shared<Pipe>();
    pipe->touched = a->pipe->touched;
    pipe->touched.insert(b->pipe->touched.begin(), b->pipe->touched.end());
    pipe->damaged = a->pipe->damaged || b->pipe->damaged;
    End* far_a = a->peer;
    End* far_b = b->peer;
    far_a->peer = far_b;
    far_b->peer = far_a;
    far_a->pipe = pipe;
    far_b->pipe = pipe;
    for (End* merged : {a, b}) {
      merged->state = End::State::kGone;
      merged->port = PortRef();
      merged->pipe = pipe;
    }
    // Messages to either merged end go on to the other far end: ends in
    // transit towards them are closed on arrival when that end is closed.
    for (End* far_end : {far_a, far_b}) {
      if (far_end->state == End::State::kClosed) ClosedWithUnread(far_end);
    }
  }

  void LoseOne() {
    size_t alive = 0;
    for (size_t i = 0; i < net_.size(); ++i) alive += Alive(i);
    if (!lose_nodes_ || alive <= 2 || losses_ >= 1) return;
    size_t node = RandomLiveNode();
    ++losses_;
    Trace("lose ", node);
    net_.LoseNode(node);
    // As the node controller does, a port reserved for a merge that the
    // lost node was to ask for is closed.
    for (const PendingMerge& merge : pending_merges_) {
      if (merge.from != node || !Alive(merge.to)) continue;
      bool pending;
      {
        SinglePortLocker locker(&merge.reserved);
        pending = locker.port()->merge_pending;
      }
      if (pending) net_.node(merge.to).ClosePort(merge.reserved);
    }
    for (auto& end : ends_) {
      if (end->pipe->touched.count(node)) end->pipe->damaged = true;
      if (end->state == End::State::kHeld && end->node == node) {
        end->state = End::State::kGone;
        end->port = PortRef();
      }
    }
    // An end in transit travels wherever the end its message is queued for
    // goes: it shares the fate of the carrying pipe.
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& end : ends_) {
        if (end->state == End::State::kInTransit && end->carrier->pipe->damaged &&
            !end->pipe->damaged) {
          end->pipe->damaged = true;
          changed = true;
        }
      }
    }
  }

  void Drain() {
    for (int round = 0; round < 50; ++round) {
      while (net_.DeliverRandom(random_)) {
      }
      bool any = false;
      for (size_t i = 0; i < ends_.size(); ++i) {
        End* end = ends_[i].get();
        if (end->state != End::State::kHeld) continue;
        while (ReadFrom(end)) any = true;
      }
      if (!any && net_.PendingCount() == 0) return;
    }
  }

  void CheckQuiet() {
    // Ends of pipes no lost node touched read everything their peer sent.
    for (auto& end : ends_) {
      if (end->state != End::State::kHeld || end->pipe->damaged) continue;
      End* peer = end->peer;
      if (peer->state == End::State::kInTransit) {
        ADD_FAILURE() << "end " << peer->id << " never arrived";
        continue;
      }
      EXPECT_EQ(end->received, peer->sent) << "end " << end->id << " from end " << peer->id;
      PortStatus status;
      ASSERT_EQ(net_.node(end->node).GetPortStatus(end->port, &status), kPortsOk);
      EXPECT_EQ(status.peer_closed, peer->state != End::State::kHeld) << "end " << end->id;
    }
    for (size_t i = 0; i < net_.size(); ++i) {
      if (!Alive(i)) continue;
      SCOPED_TRACE(testing::Message() << "node " << i);
      for (const PortRef& port : net_.node(i).PortsForTesting()) {
        SinglePortLocker locker(&port);
        PortState state = locker.port()->state;
        EXPECT_TRUE(state == PortState::kReceiving ||
                    (losses_ > 0 && state == PortState::kClosed))
            << "port " << port.name() << " left in state " << static_cast<int>(state)
            << " peer " << locker.port()->peer_node << ":" << locker.port()->peer_port
            << " prev " << locker.port()->prev_node << ":" << locker.port()->prev_port
            << " remove_on_last " << locker.port()->remove_on_last_message << " last "
            << locker.port()->last_seq_to_receive << " next "
            << locker.port()->message_queue.next_sequence_num() << " peer_closed "
            << locker.port()->peer_closed << " lost " << locker.port()->peer_lost;
      }
      EXPECT_TRUE(net_.node(i).CanShutDownCleanly());
    }
    std::string problem;
    EXPECT_TRUE(net_.CheckPeerPortMaps(&problem)) << problem;

    // Closing every end leaves no port behind but dead proxies.
    for (auto& end : ends_) {
      if (end->state != End::State::kHeld) continue;
      EXPECT_EQ(net_.node(end->node).ClosePort(end->port), kPortsOk);
      end->state = End::State::kClosed;
      end->port = PortRef();
    }
    net_.DeliverAll();
    for (size_t i = 0; i < net_.size(); ++i) {
      if (!Alive(i)) continue;
      for (const PortRef& port : net_.node(i).PortsForTesting()) {
        SinglePortLocker locker(&port);
        if (losses_ > 0 && locker.port()->state == PortState::kClosed) continue;
        // A port accepted from a message that nobody reads before its
        // receiver closed would be closed with it; none may stay.
        ADD_FAILURE() << "node " << i << " keeps port " << port.name() << " in state "
                      << static_cast<int>(locker.port()->state);
      }
      EXPECT_TRUE(net_.node(i).CanShutDownCleanly()) << "node " << i;
    }
    EXPECT_TRUE(net_.CheckPeerPortMaps(&problem)) << problem;
  }

  // With VYRO_PORTS_TRACE set, every step is printed (for a replay).
  template <typename... Args>
  void Trace(const Args&... args) {
    if (!trace_) return;
    std::ostringstream out;
    (out << ... << args);
    std::printf("%s\n", out.str().c_str());
  }

  struct PendingMerge {
    size_t from;
    size_t to;
    PortRef reserved;
  };

  TestRandom random_;
  TestNetwork net_;
  const bool lose_nodes_;
  std::vector<PendingMerge> pending_merges_;
  const bool trace_;
  std::vector<std::unique_ptr<End>> ends_;
  int losses_ = 0;

};

void RunSeeds(bool lose_nodes, uint64_t count) {
  uint64_t first = 1;
  if (const char* seeds = std::getenv("VYRO_PORTS_SEEDS")) count = std::strtoull(seeds, nullptr, 0);
  if (const char* seed = std::getenv("VYRO_PORTS_SEED")) {
    first = std::strtoull(seed, nullptr, 0);
    count = 1;
  }
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (replay: VYRO_PORTS_SEED=" << seed
                                    << ")");
    if (std::getenv("VYRO_PORTS_TRACE_SEEDS")) {
      std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
      std::fflush(stdout);
    }
    RandomNetwork network(seed, 3 + seed % 2, lose_nodes);
    const char* steps = std::getenv("VYRO_PORTS_STEPS");
    network.Run(steps ? std::atoi(steps) : 400);
    if (testing::Test::HasFailure()) {
      std::printf("random network: seed %llu failed\n", static_cast<unsigned long long>(seed));
      return;
    }
  }
}

// Every invariant, strictly: no node is lost.
TEST(RandomNetworkTest, SeededRuns) { RunSeeds(false, 60); }

// One node is lost in most runs. Pipes that touched it may lose messages
// (never reorder them); everything else holds, proxies included: one whose
// bypass request went down with the lost node goes as well, once the end
// sending into it has seen its peer closed.
TEST(RandomNetworkTest, SeededRunsWithNodeLosses) { RunSeeds(true, 60); }

}  // namespace
}  // namespace vyro::core::ports
