#include "log_worker.h"

#include <dlfcn.h>

#include <QMetaObject>
#include <QPointer>
#include <future>
#include <set>
#include <utility>

#include "text.h"

namespace velta::production {

namespace {

// Workers handed to Retire and not deleted yet; touched on the owners' thread only.
std::set<LogWorker*>& RetiredWorkers() {
  static std::set<LogWorker*> workers;
  return workers;
}

// PostgreSQL's client library draws random numbers (the SCRAM nonce) from OpenSSL, which keeps
// a random generator per thread and frees it from the thread's exit handlers. Qt's threads are
// detached: QThread::wait() returns before those handlers have run, so a program that ends right
// after closing its log races them against OpenSSL's own clean-up at exit (a double free, or the
// generator reported as leaked). The worker's thread hands its OpenSSL state back itself, before
// it says it has finished. Nothing to do when OpenSSL was never loaded (an SQLite log).
void ReleaseThreadCryptoState() {
  void* crypto = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD);
  if (crypto == nullptr) return;
  using ThreadStop = void (*)();
  if (auto stop = reinterpret_cast<ThreadStop>(dlsym(crypto, "OPENSSL_thread_stop"))) stop();
  dlclose(crypto);
}

class ProductionLogBackend : public LogBackend {
 public:
  ProductionLogBackend(const LogTarget& target, ProductionLog::Options options)
      : log_(target, std::move(options)) {}
  ProductionLog::WriteResult Write(const RunRecord& row) override { return log_.Write(row); }
  int64_t AllocateSerial(const std::string& run_id) override { return log_.AllocateSerial(run_id); }
  uint64_t SpooledRows() override { return log_.SpooledCount(); }
  ProductionLog::WriteResult WriteStatus(const BenchStatus& status) override {
    return log_.WriteStatus(status);
  }

 private:
  ProductionLog log_;
};

}  // namespace

LogWorker::LogWorker(const LogTarget& target, ProductionLog::Options options)
    : LogWorker(target.Url(), [target, options](const Notice& notice) {
        ProductionLog::Options on_worker = options;
        on_worker.notice = notice;
        return std::make_unique<ProductionLogBackend>(target, std::move(on_worker));
      }) {}

LogWorker::LogWorker(std::string target_text, MakeBackend make) {
  state_.target = std::move(target_text);
  thread_.setObjectName("production log");
  home_ = new QObject;
  home_->moveToThread(&thread_);
  thread_.start();
  Post([this, make = std::move(make)] {
    backend_ = make([this](const std::string& text) { Noticed(text); });
    CountSpool();  // rows an earlier run left waiting
  });
}

LogWorker::~LogWorker() {
  Close();
  thread_.wait();
  delete home_;
  // Notices the loop had no time to pass on are told now.
  Deliver();
}

void LogWorker::Close() {
  if (closing_) return;
  closing_ = true;
  // Queued rows are written first: tasks run in the order they were posted.
  Post([this] {
    backend_.reset();
    ReleaseThreadCryptoState();
    QThread::currentThread()->quit();
  });
}

void LogWorker::Retire(std::unique_ptr<LogWorker> worker) {
  if (!worker) return;
  LogWorker* retired = worker.release();
  // Its owner is going: notices would reach a handler that refers to it.
  retired->notice_ = nullptr;
  RetiredWorkers().insert(retired);
  // Once the thread has ended, deleting the worker waits for nothing.
  QObject::connect(
      &retired->thread_, &QThread::finished, retired,
      [retired] {
        if (RetiredWorkers().erase(retired) != 0) delete retired;
      },
      Qt::QueuedConnection);
  retired->Close();
}

void LogWorker::WaitRetired() {
  // Taken out one at a time (GCC 12 at -O3 misreads a swap with a local set as a dangling
  // pointer).
  std::set<LogWorker*>& workers = RetiredWorkers();
  while (!workers.empty()) {
    LogWorker* worker = *workers.begin();
    workers.erase(workers.begin());
    delete worker;
  }
}

void LogWorker::Post(std::function<void()> task) {
  QMetaObject::invokeMethod(home_, std::move(task), Qt::QueuedConnection);
}

void LogWorker::SetNoticeHandler(Notice handler) {
  notice_ = std::move(handler);
}

void LogWorker::Noticed(const std::string& text) {
  bool first = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    state_.last_notice = text;
    first = notices_.empty();
    notices_.push_back(text);
  }
  if (first)
    QMetaObject::invokeMethod(
        this, [this] { Deliver(); }, Qt::QueuedConnection);
}

void LogWorker::Deliver() {
  std::deque<std::string> notices;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    notices.swap(notices_);
  }
  for (const std::string& text : notices) {
    if (notice_) notice_(text);
  }
}

void LogWorker::Write(const RunRecord& row, QObject* context, std::function<void()> written) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++state_.rows_queued;
  }
  QPointer<QObject> asker(context);
  Post([this, row, asker, written = std::move(written)] {
    Stored(row);
    if (written)
      QMetaObject::invokeMethod(
          this,
          [asker, written] {
            if (asker) written();
          },
          Qt::QueuedConnection);
  });
}

void LogWorker::Stored(const RunRecord& row) {
  ProductionLog::WriteResult result = ProductionLog::WriteResult::kLost;
  try {
    if (backend_) result = backend_->Write(row);
  } catch (const std::exception& e) {
    Noticed(Cat({"production log: ", e.what()}));
  }
  // A spooled row adds to the spool; a delivered one takes the spool's rows along.
  if (result != ProductionLog::WriteResult::kLost) CountSpool();
  const std::lock_guard<std::mutex> lock(mutex_);
  --state_.rows_queued;
  switch (result) {
    case ProductionLog::WriteResult::kDelivered:
      ++state_.rows_written;
      break;
    case ProductionLog::WriteResult::kSpooled:
      ++state_.rows_spooled;
      break;
    case ProductionLog::WriteResult::kLost:
      ++state_.rows_lost;
      break;
  }
}

void LogWorker::CountSpool() {
  uint64_t rows = 0;
  try {
    if (backend_) rows = backend_->SpooledRows();
  } catch (const std::exception&) {
    return;  // a spool that cannot be read now: the last count stands
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  state_.rows_waiting = rows;
}

void LogWorker::WriteStatus(const BenchStatus& status) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool added = statuses_.insert_or_assign(status.bench, status).second;
    if (!added) return;  // the queued task writes this one instead
  }
  Post([this, bench = status.bench] {
    BenchStatus newest;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto queued = statuses_.find(bench);
      if (queued == statuses_.end()) return;
      newest = std::move(queued->second);
      statuses_.erase(queued);
    }
    try {
      // A status that reached the target takes the spool's rows along.
      if (backend_ && backend_->WriteStatus(newest) == ProductionLog::WriteResult::kDelivered)
        CountSpool();
    } catch (const std::exception& e) {
      Noticed(Cat({"production log: ", e.what()}));
    }
  });
}

void LogWorker::RequestSerial(const std::string& run_id, QObject* context, SerialReply reply) {
  QPointer<QObject> asker(context);
  Post([this, run_id, asker, reply = std::move(reply)] {
    std::optional<int64_t> serial;
    std::string error;
    try {
      if (!backend_) throw LogError("the production log is not open");
      serial = backend_->AllocateSerial(run_id);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The answer goes to this object's thread, where the asker lives; an asker gone meanwhile
    // gets nothing.
    QMetaObject::invokeMethod(
        this,
        [asker, reply, serial, error] {
          if (asker) reply(serial, error);
        },
        Qt::QueuedConnection);
  });
}

void LogWorker::WaitIdle() {
  std::promise<void> done;
  Post([&done] { done.set_value(); });
  done.get_future().wait();
}

LogState LogWorker::State() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

}  // namespace velta::production
