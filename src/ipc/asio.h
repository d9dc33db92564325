#pragma once

// The parts of Asio the channel uses. Every file of ours includes Asio through this header only.
//
// Asio picks its aligned allocation (aligned_alloc and free, or operator new and delete) from a
// macro of the standard library's configuration header, as it stands when Asio's own configuration
// is read. Including a standard header first makes every file pick the same pair; otherwise memory
// that Asio's per-thread cache hands from one file to another would be freed by the wrong function.
// clang-format off
#include <cstddef>
// clang-format on

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
