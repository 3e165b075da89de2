// The process's pool of pipes for splice(2): a pipe is handed out only while bytes move through it and
// comes back empty, so an idle tunnel holds none; the pool keeps a few idle ones and bounds how many are
// out at once, since every pipe costs descriptors, kernel memory and part of the user's pipe budget.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace ovkcppnet {

class ovkpipepool {
  public:
    // One pipe: its two ends (O_CLOEXEC, non-blocking) and the bytes it holds at most. Closed with the
    // object.
    class pipe {
      public:
        pipe(int read_end, int write_end, std::size_t capacity)
            : m_read_end(read_end), m_write_end(write_end), m_capacity(capacity) {}
        ~pipe();
        pipe(const pipe&) = delete;
        pipe& operator=(const pipe&) = delete;

        int read_end() const { return m_read_end; }
        int write_end() const { return m_write_end; }
        std::size_t capacity() const { return m_capacity; }

      private:
        int m_read_end;
        int m_write_end;
        std::size_t m_capacity;
    };

    // The size asked of every new pipe; a pipe that may not grow (the user's budget) keeps the default.
    static constexpr std::size_t pipe_size = 256 * 1024;
    // Idle pipes kept for the next splice; more are closed when they come back.
    static constexpr std::size_t idle_kept = 8;
    // Pipes out at once unless set otherwise: beyond it splices are refused and bytes take the buffer path.
    static constexpr std::size_t default_limit = 256;

    static ovkpipepool& instance();

    // An idle pipe or a new one; null when the limit is reached or no pipe can be made (logged). Any thread.
    std::unique_ptr<pipe> take();
    // Takes a pipe back: kept when it is empty and the pool has room, else closed. Any thread.
    void give_back(std::unique_ptr<pipe> p, bool empty);
    // The most pipes out at once (0 refuses every take). Any thread.
    void set_limit(std::size_t limit);
    std::size_t in_use() const;
    // Idle pipes kept (two descriptors each). Any thread.
    std::size_t idle() const;

  private:
    ovkpipepool() = default;
    static std::unique_ptr<pipe> _make();

    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<pipe>> m_idle;
    std::size_t m_in_use = 0;
    std::size_t m_limit = default_limit;
};

}  // namespace ovkcppnet
