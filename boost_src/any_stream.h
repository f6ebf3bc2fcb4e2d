#pragma once

// A byte stream whose type is erased, for the layer under a WebSocket or an HTTP exchange: a plain and
// a TLS connection then share one instantiation of Beast's websocket or HTTP operations, which are most
// of what compiling a file that speaks both costs. Each read or write pays one virtual call and one handler allocation
// (from the handler's own allocator) more. Closing and the end of the closing handshake go to the
// wrapped stream's own functions, found as Beast finds them for it, so behaviour does not change.

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace orvanta {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using TransferHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  /// One read or write takes at most this many buffers of its sequence (the nonempty ones, in order):
  /// a partial transfer is what read_some and write_some may always do.
  static constexpr std::size_t kMaxBuffers = 16;
  template <class Buffer>
  struct Buffers {
    std::array<Buffer, kMaxBuffers> items{};
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };

  /// Builds a `Stream` in place from `args`.
  template <class Stream, class... Args>
  explicit AnyStream(std::in_place_type_t<Stream>, Args&&... args)
      : impl_(std::make_unique<Model<Stream>>(std::forward<Args>(args)...)) {}

  /// The wrapped stream when it is a `Stream`, else null.
  template <class Stream>
  Stream* Get() {
    auto* model = dynamic_cast<Model<Stream>*>(impl_.get());
    return model ? &model->stream : nullptr;
  }

  executor_type get_executor() { return impl_->Executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto&& handler, Base* impl, Buffers<boost::asio::mutable_buffer> b) {
          executor_type ex = boost::asio::get_associated_executor(handler, impl->Executor());
          impl->ReadSome(b, std::move(ex), TransferHandler(std::forward<decltype(handler)>(handler)));
        },
        token, impl_.get(), Collect<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto&& handler, Base* impl, Buffers<boost::asio::const_buffer> b) {
          executor_type ex = boost::asio::get_associated_executor(handler, impl->Executor());
          impl->WriteSome(b, std::move(ex), TransferHandler(std::forward<decltype(handler)>(handler)));
        },
        token, impl_.get(), Collect<boost::asio::const_buffer>(buffers));
  }

  /// Closes the lowest layer's socket, as Beast's close_socket does.
  void close() { impl_->Close(); }

  // Found by argument-dependent lookup from Beast's websocket operations.
  friend void beast_close_socket(AnyStream& s) { s.close(); }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& handler) {
    executor_type ex = boost::asio::get_associated_executor(handler, s.impl_->Executor());
    s.impl_->Teardown(role, std::move(ex), DoneHandler(std::forward<Handler>(handler)));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual executor_type Executor() = 0;
    // `ex` is the handler's own executor: the wrapped stream completes through it, as it would have
    // without the erasure (the erased handler's executor type cannot be required never to block).
    virtual void ReadSome(Buffers<boost::asio::mutable_buffer> b, executor_type ex, TransferHandler h) = 0;
    virtual void WriteSome(Buffers<boost::asio::const_buffer> b, executor_type ex, TransferHandler h) = 0;
    virtual void Teardown(boost::beast::role_type role, executor_type ex, DoneHandler h) = 0;
    virtual void Close() = 0;
  };

  template <class Stream>
  struct Model final : Base {
    template <class... Args>
    explicit Model(Args&&... args) : stream(std::forward<Args>(args)...) {}
    executor_type Executor() override { return stream.get_executor(); }
    void ReadSome(Buffers<boost::asio::mutable_buffer> b, executor_type ex, TransferHandler h) override {
      stream.async_read_some(b, boost::asio::bind_executor(std::move(ex), std::move(h)));
    }
    void WriteSome(Buffers<boost::asio::const_buffer> b, executor_type ex, TransferHandler h) override {
      stream.async_write_some(b, boost::asio::bind_executor(std::move(ex), std::move(h)));
    }
    void Teardown(boost::beast::role_type role, executor_type ex, DoneHandler h) override {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream, boost::asio::bind_executor(std::move(ex), std::move(h)));
    }
    void Close() override { boost::beast::close_socket(boost::beast::get_lowest_layer(stream)); }
    Stream stream;
  };

  template <class Buffer, class Sequence>
  static Buffers<Buffer> Collect(const Sequence& seq) {
    Buffers<Buffer> out;
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
      Buffer b(*it);
      if (b.size() == 0) continue;
      if (out.count == kMaxBuffers) break;
      out.items[out.count++] = b;
    }
    return out;
  }

  std::unique_ptr<Base> impl_;
};

}  // namespace orvanta
