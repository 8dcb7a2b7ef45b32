/*
 * Exercises the library's channels, notifiers, semaphore, read-write lock, watch and broadcast,
 * mostly on two- or four-thread asio::thread_pools, with plain threads acting as outside senders.
 * run blocks the test thread on a promise until a coroutine ends. Several checks race a wait
 * against sleep_for with the || operator, so that the losing wait is cancelled and a later step
 * can show it left nothing behind.
 */
#include "async/bounded_channel.hpp"
#include "async/broadcast.hpp"
#include "async/channel.hpp"
#include "async/loop_notify.hpp"
#include "async/notify.hpp"
#include "async/rw_lock.hpp"
#include "async/watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zorvane::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Runs a coroutine to completion on a multi-threaded pool and returns its result.
template <class T>
T run(asio::thread_pool& pool, Task<T> task) {
  // The completion handler moves the value into the promise or stores the exception; after 10 s
  // the process is aborted, since there is no T to return and the handler still refers to this
  // local promise.
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(pool, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();
  }
  return future.get();
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Channel, DeliversValuesSentFromOtherThreadsInOrderPerSender) {
  asio::thread_pool pool(4);
  Channel<int> channel;
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      // Four threads send 1000 values each while the receiver below is already reading.
      for (int i = 0; i < 1000; ++i) channel.send(s * 1000 + i);
    });
  }
  const auto got = run(pool, [&]() -> Task<std::vector<int>> {
    std::vector<int> last(4, -1);
    for (int n = 0; n < 4000; ++n) {
      auto v = co_await channel.recv();
      // A value s*1000+i maps back to sender s by integer division, e.g. 2017 gives sender 2; a
      // value not above that sender's last one would mean reordering.
      const int s = *v / 1000;
      EXPECT_GT(*v, last[s]);
      last[s] = *v;
    }
    co_return last;
  }());
  for (auto& t : senders) t.join();
  // These are each sender's last values, reached only if all 4000 arrived in per-sender order.
  EXPECT_EQ(got, (std::vector<int>{999, 1999, 2999, 3999}));
  channel.close();
  // Once closed and drained, recv yields an empty optional.
  EXPECT_FALSE(run(pool, channel.recv()).has_value());
}

TEST(BoundedChannel, SendersWaitForRoomAndFailOnceTheReceiverIsGone) {
  asio::thread_pool pool(4);
  // Capacity 2: the first two sends finish at once and the third must wait for room.
  BoundedChannel<int> channel(2);
  auto receiver = std::make_unique<BoundedChannel<int>::Receiver>(channel.receiver());
  EXPECT_TRUE(run(pool, channel.send(1)));
  EXPECT_TRUE(run(pool, channel.send(2)));
  // A third send waits until the receiver takes one.
  auto third = asio::co_spawn(pool, channel.send(3), asio::use_future);
  std::this_thread::sleep_for(50ms);  // about time passing: the send must still be waiting
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(run(pool, receiver->recv()), 1);
  // Taking 1 freed a slot, so the waiting third send completes with true.
  EXPECT_TRUE(third.get());
  EXPECT_EQ(receiver->try_recv(), 2);
  EXPECT_EQ(run(pool, receiver->recv()), 3);

  // A recv started on the empty channel waits until the next send delivers 4.
  auto waiting = asio::co_spawn(pool, receiver->recv(), asio::use_future);
  EXPECT_TRUE(run(pool, channel.send(4)));
  EXPECT_EQ(waiting.get(), 4);
  receiver.reset();
  // With the only receiver destroyed, send reports false.
  EXPECT_FALSE(run(pool, channel.send(5)));
}

// A ready() that loses a race ends without an exception (a race per command would otherwise
// throw once each time) and takes nothing: the value sent afterwards is still there.
TEST(BoundedChannel, ACancelledReadyEndsQuietlyAndTakesNothing) {
  asio::thread_pool pool(2);
  BoundedChannel<int> channel(2);
  BoundedChannel<int>::Receiver receiver = channel.receiver();
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  auto strand = asio::make_strand(pool);
  // The cancel is posted to the same strand after the spawn, so it runs once ready() has begun
  // and, with nothing sent, is still waiting.
  asio::co_spawn(strand, receiver.ready(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto outcome = ended.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  // A null exception_ptr means the cancelled ready() completed without throwing.
  EXPECT_EQ(outcome.get(), nullptr);
  EXPECT_TRUE(run(pool, channel.send(7)));
  // ready() only reports that a value is there; try_recv then takes 7, proving the cancelled call
  // consumed nothing.
  asio::co_spawn(pool, receiver.ready(), asio::use_future).get();
  EXPECT_EQ(receiver.try_recv(), 7);
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
  asio::thread_pool pool(2);
  Notify notify;
  // Two notifies with no waiter collapse into one stored permit.
  notify.notify();
  notify.notify();
  run(pool, [&]() -> Task<int> {
    co_await notify.notified();
    co_return 0;
  }());
  // Only one permit was stored: the next wait loses against a timer.
  const auto which = run(pool, [&]() -> Task<int> {
    auto r = co_await (notify.notified() || sleep_for(50ms));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(which, 1);
  // The cancelled wait left nothing behind: a later notify still reaches a new waiter.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);  // most likely after the waiter below has started
    notify.notify();
  });
  run(pool, [&]() -> Task<int> {
    co_await notify.notified();
    co_return 0;
  }());
  later.join();
}

TEST(LoopNotify, KeepsOnePermitAndWakesTheWaiterInTheNotifiersTurn) {
  asio::io_context loop(1);
  LoopNotify notify;
  // As with Notify, two notifies before anyone waits keep only one permit.
  notify.notify();
  notify.notify();
  int wakes = 0;
  bool woken_in_turn = false;
  asio::co_spawn(
      loop,
      [&]() -> Task<void> {
        co_await notify.notified();
        ++wakes;
        co_await notify.notified();
        ++wakes;
      }(),
      asio::detached);
  // Runs once the coroutine waits again: the second notify above was not kept.
  asio::post(loop, [&] {
    EXPECT_EQ(wakes, 1);
    notify.notify();
    // Read straight after notify() in the same handler, so it is true only if the waiter ran
    // inside notify() rather than being posted for later.
    woken_in_turn = wakes == 2;
  });
  loop.run();
  EXPECT_TRUE(woken_in_turn);
  EXPECT_EQ(wakes, 2);
}

TEST(Semaphore, OnePermitSerialises) {
  asio::thread_pool pool(4);
  // With one permit, however the pool schedules the eight holders, at most one is between its
  // acquire and the end of its body.
  Semaphore sem(1);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  const int done = run(pool, [&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> all;
    for (int i = 0; i < 8; ++i) {
      all.push_back(asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            auto permit = co_await sem.acquire();
            const int now = ++inside;
            int prev = max_inside.load();
            // Raises max_inside to now unless another thread already raised it higher;
            // compare_exchange_weak reloads prev on failure and may fail spuriously, hence the
            // loop.
            while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
            }
            co_await sleep_for(2ms);
            --inside;
          },
          asio::use_future));
    }
    // Blocks this pool thread while the eight tasks finish on the other threads.
    for (auto& f : all) f.wait();
    co_return 8;
  }());
  EXPECT_EQ(done, 8);
  EXPECT_EQ(max_inside.load(), 1);
  // Every permit was returned, so the single one can be taken again without waiting.
  EXPECT_TRUE(sem.try_acquire());
}

TEST(RwLock, ReadersShareWritersExclude) {
  asio::thread_pool pool(4);
  RwLock<int> lock(0);
  const int value = run(pool, [&]() -> Task<int> {
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();
    // Two read guards held at once by one coroutine: readers do not wait for each other.
    EXPECT_EQ(*r1 + *r2, 0);
    // A writer waits for both readers.
    auto r = co_await ([&]() -> Task<int> {
      auto w = co_await lock.write();
      *w = 5;
      co_return 1;
    }() || [&]() -> Task<int> {
      co_await sleep_for(30ms);
      co_return 2;
    }());
    // Index 1 means the 30 ms timer won: the writer never got in while r1 and r2 were held, and it
    // was cancelled.
    EXPECT_EQ(r.index(), 1u);
    co_return 0;
  }());
  EXPECT_EQ(value, 0);
  // After the readers are gone (and the cancelled writer withdrew) a writer gets in.
  const int written = run(pool, [&]() -> Task<int> {
    {
      // The write guard's scope ends before read() is awaited; since writers exclude readers,
      // holding both in one coroutine would wait on itself.
      auto w = co_await lock.write();
      *w = 7;
    }
    auto r = co_await lock.read();
    co_return *r;
  }());
  EXPECT_EQ(written, 7);
}

TEST(Watch, ReceiversSeeTheLatestValueAfterAChange) {
  asio::thread_pool pool(2);
  Watch<std::uint64_t> watch(0);
  auto rx = watch.subscribe();
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);  // most likely after the receiver below waits
    watch.send(1);
    watch.send(2);
  });
  const auto seen = run(pool, [&]() -> Task<std::uint64_t> {
    // Both sends may land before the receiver runs, so 1 can be skipped; the loop waits until it
    // has seen 2.
    std::uint64_t v = co_await rx.changed();
    while (v != 2) v = co_await rx.changed();
    co_return v;
  }());
  sender.join();
  EXPECT_EQ(seen, 2u);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  asio::thread_pool pool(2);
  // Capacity 4 with ten sends: slow missed 0 to 5, six values, and 6 to 9 are still kept.
  Broadcast<int> bc(4);
  auto fast = bc.subscribe();
  auto slow = bc.subscribe();
  for (int i = 0; i < 10; ++i) bc.send(i);
  auto first = run(pool, slow.recv());
  // The first recv reports the lag instead of a value, and reading then resumes at the oldest kept
  // value.
  EXPECT_EQ(first.status, Broadcast<int>::Received::Status::Lagged);
  EXPECT_EQ(first.missed, 6u);
  for (int expect = 6; expect < 10; ++expect) {
    auto r = run(pool, slow.recv());
    ASSERT_EQ(r.status, Broadcast<int>::Received::Status::Value);
    EXPECT_EQ(r.value, expect);
  }
  EXPECT_FALSE(slow.try_recv().has_value());
  bc.close();
  EXPECT_EQ(run(pool, slow.recv()).status, Broadcast<int>::Received::Status::Closed);
  // fast never read, so even after close it reports its lag first.
  EXPECT_EQ(run(pool, fast.recv()).status, Broadcast<int>::Received::Status::Lagged);
}

TEST(Broadcast, BatchesKeepOrderAndTakenValuesAreReleased) {
  using Value = std::shared_ptr<int>;
  // Values are shared_ptrs so that weak_ptrs can show when the broadcast has let go of one.
  Broadcast<Value> bc(4);
  auto a = bc.subscribe();
  std::optional<Broadcast<Value>::Receiver> b(bc.subscribe());
  std::vector<Value> sent{std::make_shared<int>(1), std::make_shared<int>(2), std::make_shared<int>(3)};
  const std::weak_ptr<int> first = sent[0], third = sent[2];
  // send_all moves the values in and leaves the vector empty.
  bc.send_all(sent);
  EXPECT_TRUE(sent.empty());
  const auto everything = [](const Value&) { return true; };
  const auto values = [](const std::vector<Value>& taken) {
    std::vector<int> out;
    for (const Value& v : taken) out.push_back(*v);
    return out;
  };
  std::vector<Value> taken;
  a.try_recv_values(taken, everything);
  EXPECT_EQ(values(taken), (std::vector<int>{1, 2, 3}));
  taken.clear();
  // The predicate decides before each value: it allows 1 at size 0 and 2 at size 1, then stops at
  // size 2, leaving 3 for b.
  b->try_recv_values(taken, [&](const Value&) { return taken.size() < 2; });
  EXPECT_EQ(values(taken), (std::vector<int>{1, 2}));
  taken.clear();

  bc.send(std::make_shared<int>(4));
  EXPECT_TRUE(first.expired()) << "every receiver took it";
  EXPECT_FALSE(third.expired()) << "one receiver has still to take it";
  b.reset();
  bc.send(std::make_shared<int>(5));
  EXPECT_TRUE(third.expired()) << "the receiver that held it back is gone";
  a.try_recv_values(taken, everything);
  EXPECT_EQ(values(taken), (std::vector<int>{4, 5}));
  taken.clear();

  // a read up to 5; sends 6 to 11 and then 12 leave the ring of 4 holding 9 to 12, so 6, 7 and 8
  // were lost, three in all, and late subscribes in time to see only 12.
  for (int i = 6; i < 12; ++i) bc.send(std::make_shared<int>(i));
  auto late = bc.subscribe();
  bc.send(std::make_shared<int>(12));
  a.try_recv_values(taken, everything);
  EXPECT_TRUE(taken.empty()) << "it stops before a lag";
  const auto lag = a.try_recv();
  ASSERT_TRUE(lag);
  EXPECT_EQ(lag->status, Broadcast<Value>::Received::Status::Lagged);
  EXPECT_EQ(lag->missed, 3u);
  a.try_recv_values(taken, everything);
  EXPECT_EQ(values(taken), (std::vector<int>{9, 10, 11, 12}));
  taken.clear();
  late.try_recv_values(taken, everything);
  EXPECT_EQ(values(taken), (std::vector<int>{12})) << "a new receiver sees only what follows";
}

TEST(Broadcast, StoppedTellsALagOrTheCloseFromAValueOrNothing) {
  // Capacity 2: after sends 1, 2 and 3 the ring holds 2 and 3, so the receiver, still before 1,
  // has lagged.
  Broadcast<int> bc(2);
  auto rx = bc.subscribe();
  EXPECT_FALSE(rx.stopped()) << "nothing yet";
  bc.send(1);
  EXPECT_FALSE(rx.stopped()) << "a value";
  bc.send(2);
  bc.send(3);
  EXPECT_TRUE(rx.stopped()) << "a lag";
  EXPECT_EQ(rx.try_recv()->status, Broadcast<int>::Received::Status::Lagged);
  bc.close();
  // After close, stopped() stays false until the kept values 2 and 3 are taken.
  EXPECT_FALSE(rx.stopped()) << "values before the close";
  std::vector<int> taken;
  rx.try_recv_values(taken, [](int) { return true; });
  EXPECT_EQ(taken, (std::vector<int>{2, 3}));
  EXPECT_TRUE(rx.stopped()) << "the close";
}

}  // namespace
}  // namespace zorvane::async
