#include "varko/core/file_stream.hpp"

namespace varko::core {
namespace {

class QuicWriter final : public StreamWriter {
 public:
  explicit QuicWriter(transport::SendHalf half) : half_(std::move(half)) {}
  rt::Task<Result<void, std::string>> write(ByteView data) override {
    auto r = co_await half_.write(data);
    if (!r) co_return err(text(r.error()));
    co_return Result<void, std::string>{};
  }
  rt::Task<Result<void, std::string>> finish() override {
    auto r = co_await half_.finish();
    if (!r) co_return err(text(r.error()));
    co_return Result<void, std::string>{};
  }
  void reset(std::uint64_t code) override { half_.reset(code); }

 private:
  transport::SendHalf half_;
};

class QuicReader final : public StreamReader {
 public:
  explicit QuicReader(transport::RecvHalf half) : half_(std::move(half)) {}
  rt::Task<Result<std::size_t, std::string>> read(std::span<std::uint8_t> out) override {
    auto r = co_await half_.read(out);
    if (!r) co_return err(text(r.error()));
    co_return *r;
  }

 private:
  transport::RecvHalf half_;
};

}  // namespace

StreamOpener stream_opener_of(transport::SessionHandle session) {
  return [session = std::move(session)]() -> rt::Task<Result<OpenedStream, std::string>> {
    auto s = co_await session->open(transport::StreamChannel::File);
    if (!s) co_return err(text(s.error()));
    co_return OpenedStream{std::make_unique<QuicWriter>(std::move(s->send)),
                           std::make_unique<QuicReader>(std::move(s->recv))};
  };
}

}  // namespace varko::core
