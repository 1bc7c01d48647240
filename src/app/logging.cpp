#include "app/logging.hpp"

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/config.hpp"
#include "app/log_limiter.hpp"
#include "app/service_host.hpp"

namespace kestd {
namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

// The syslog priority the journal files a record of this severity under.
int syslog_priority(severity level) {
    switch (level) {
        case severity::fatal:
            return 2;
        case severity::error:
            return 3;
        case severity::warning:
            return 4;
        case severity::info:
            return 6;
        default:
            return 7;
    }
}

// The time stamp of a summary line, as the formatter writes that of a record.
std::string local_time_stamp() {
    const auto now = boost::posix_time::microsec_clock::local_time();
    const auto date = now.date();
    const auto time = now.time_of_day();
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d",
                  static_cast<int>(date.year()), static_cast<int>(date.month()),
                  static_cast<int>(date.day()), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()),
                  static_cast<int>(time.total_microseconds() % 1000000));
    return text;
}

// Every record is decided on once, by the limiter of storms, and then formatted and written
// to standard error and, when configured, to the log file: both destinations always show the
// same lines, and a record left out costs no formatting.
//
// A log file that cannot be opened or written must never stop the server: the file reports
// the problem once on standard error and then stays silent, while standard error goes on. The
// file is opened (and truncated) at set-up, so every start begins a new log.
class log_writer : public sinks::basic_sink_backend<sinks::synchronized_feeding> {
public:
    log_writer(const std::string& path, logging::formatter format)
        : format_(std::move(format)), path_(path) {
        if (path_.empty()) return;
        file_.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!file_) give_up("cannot be opened");
    }

    void consume(const logging::record_view& record) {
        const auto channel = logging::extract<std::string>("Channel", record);
        const auto level = logging::extract<severity>("Severity", record);
        const auto message = logging::extract<std::string>("Message", record);
        const auto lost_amount = logging::extract<std::uint64_t>("LostAmount", record);
        const auto lost_unit = logging::extract<std::string>("LostUnit", record);
        std::optional<log_limiter::loss> lost;
        if (lost_amount && lost_unit) lost = log_limiter::loss{*lost_unit, *lost_amount};
        due_.clear();
        const bool passes = !channel || !level || !message ||
                            limiter_.admit(*channel, *level, *message, log_limiter::clock::now(),
                                           due_, lost ? &*lost : nullptr);
        write_summaries(due_);
        if (!passes) return;
        line_.clear();
        logging::formatting_ostream stream(line_);
        format_(record, stream);
        stream.flush();
        write(line_, level ? *level : severity::info);
    }

    // Summaries of the repeats whose period is over (the flush thread's round).
    void write_expired() { write_summaries(limiter_.expire(log_limiter::clock::now())); }

    // Whatever is still summarised (at shutdown).
    void write_remaining() { write_summaries(limiter_.drain()); }

    void flush() {
        std::clog.flush();
        if (file_.is_open() && !failed_) file_.flush();
    }

private:
    void write_summaries(const std::vector<log_limiter::summary>& summaries) {
        for (const auto& s : summaries) {
            const char* level = logging::trivial::to_string(s.level);
            write("[" + local_time_stamp() + "] [" + (level ? level : "") + "] [" + s.channel +
                  "] " + log_limiter::summary_text(s),
                  s.level);
        }
    }

    void write(std::string_view line, severity level) {
        const bool ends = !line.empty() && line.back() == '\n';
        if (!console_failed_) {
            // The journal takes the line's priority from this prefix; a terminal and the log
            // file get the line as it is. One write, so that another process writing to the
            // same stream cannot cut into the line.
            std::string whole;
            if (journal_) whole = "<" + std::to_string(syslog_priority(level)) + ">";
            whole.append(line);
            if (!ends) whole += '\n';
            std::clog.write(whole.data(), static_cast<std::streamsize>(whole.size()));
            std::clog.flush();
            if (!std::clog) console_gone();
        }
        if (path_.empty() || failed_) return;
        file_ << line;
        if (!ends) file_ << '\n';
        file_.flush();
        if (!file_) give_up("cannot be written");
    }

    // Whatever read standard error went away (a closed pipe, a restarted journal): said once,
    // in the log file if there is one, and the server serves on.
    void console_gone() {
        const int err = errno;
        console_failed_ = true;
        if (path_.empty() || failed_) return;
        file_ << "[" << local_time_stamp() << "] [warning] [main] standard error cannot be written"
              << (err != 0 ? std::string(" (") + std::strerror(err) + ")" : std::string())
              << ", logging to this file only\n";
    }

    void give_up(const char* what) {
        const int err = errno;
        failed_ = true;
        std::cerr << "kestd: log file '" << path_ << "' " << what;
        if (err != 0) std::cerr << " (" << std::strerror(err) << ")";
        std::cerr << "; logging to standard error only" << std::endl;
    }

    logging::formatter format_;
    log_limiter limiter_;
    std::vector<log_limiter::summary> due_;
    std::string line_;
    std::string path_;
    std::ofstream file_;
    bool failed_ = false;
    bool console_failed_ = false;
    const bool journal_ = standard_error_is_journal();
};

using writer_sink = sinks::synchronous_sink<log_writer>;

// Writes the summaries of storms that have passed, about once a period, so a storm that ends
// with no record after it is still told within a period; at the end, whatever is left.
class summary_flusher {
public:
    explicit summary_flusher(boost::shared_ptr<writer_sink> sink) : sink_(std::move(sink)) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // Without the thread, summaries still come with the next repeat and at the end.
        }
    }

    ~summary_flusher() { stop(); }

    // Ends the thread and writes what is still held back; again at exit, for records since.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        sink_->locked_backend()->write_remaining();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, log_limiter::default_period, [this] { return stopped_; })) {
            lock.unlock();
            try {
                sink_->locked_backend()->write_expired();
            } catch (const std::exception&) {
                // A summary that cannot be written is lost like any other record.
            }
            lock.lock();
        }
    }

    boost::shared_ptr<writer_sink> sink_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// Set up once; torn down by end_logging, or at exit when nobody called it.
std::unique_ptr<summary_flusher>& flusher() {
    static std::unique_ptr<summary_flusher> instance;
    return instance;
}

void report_logging_failure_once() {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        std::cerr << "kestd: a log record could not be written; logging goes on" << std::endl;
    }
}

// A record that fails in a sink is dropped; the server goes on.
struct logging_failure_handler {
    using result_type = void;
    void operator()() const { report_logging_failure_once(); }
    void operator()(const std::exception&) const { report_logging_failure_once(); }
};

}  // namespace

void init_logging(severity level) {
    auto core = logging::core::get();

    const auto format = expr::stream << "["
                                     << expr::format_date_time<boost::posix_time::ptime>(
                                            "TimeStamp", "%Y-%m-%d %H:%M:%S.%f")
                                     << "] [" << expr::attr<severity>("Severity") << "] ["
                                     << expr::attr<std::string>("Channel") << "] "
                                     << expr::smessage;

    auto sink = boost::make_shared<writer_sink>(
        boost::make_shared<log_writer>(get_config().log_file, format));
    core->add_sink(sink);
    flusher() = std::make_unique<summary_flusher>(sink);

    logging::add_common_attributes();
    core->set_filter(expr::attr<severity>("Severity") >= level);
    core->set_exception_handler(
        logging::make_exception_handler<std::exception>(logging_failure_handler{}, std::nothrow));
}

void end_logging() {
    if (auto& instance = flusher()) instance->stop();
}

}  // namespace kestd
