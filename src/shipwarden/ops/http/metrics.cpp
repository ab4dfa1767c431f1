// Rendering the metrics. Names and units follow Prometheus's conventions: a `shipwarden_`
// prefix, seconds as the unit of time, `_total` on counters, `_info` on the series that
// carries its values in labels.
#include "ops/http/metrics.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "frame/json_text.h"

namespace shipwarden::http {
namespace {

// NaN is tested first because it compares false with everything, so none of the later tests would
// catch it. The words NaN, +Inf and -Inf are the spellings the Prometheus text format uses.
std::string number(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // 9007199254740992 is 2^53. Below it a double holds every whole number exactly, so a count of
    // 300 prints as "300", without exponent or fraction. Such a value has at most 16 digits, which
    // with a sign and the terminator fits well inside the 40 bytes.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
        char out[40];
        std::snprintf(out, sizeof out, "%.0f", v);
        return out;
    }
    // The shortest form that reads back as the same number (0.005, not 0.0050000000000000001).
    return frame::float_repr(v);
}

// A label value: backslash, double quote and line feed escaped, as the format says.
std::string label_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte cannot split a UTF-8 character: the bytes of a multi-byte sequence are
    // all 0x80 or higher and so never equal one of the three escaped characters.
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Builds the whole page in one string. family() has to come right before the samples of the same
// name, since the format keeps the lines of a family together under its HELP and TYPE.
class Writer {
public:
    // `help` is written unescaped, so it must hold no line feed or backslash; a line feed would
    // cut the HELP line in two.
    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // name{labels} value; `labels` already rendered (k="v",...), or empty.
    void sample(std::string_view name, std::string_view labels, double value) {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += number(value);
        out_ += '\n';
    }
    void one(const char* name, const char* type, const char* help, double value) {
        family(name, type, help);
        sample(name, {}, value);
    }
    // Moves the text out, so this is the last call on a Writer.
    std::string finish() { return std::move(out_); }

private:
    std::string out_;
};

// label("step", "fetch") gives step="fetch". Only the value is escaped; the name must already be a
// valid label name.
std::string label(const char* name, std::string_view value) {
    return std::string(name) + "=\"" + label_value(value) + "\"";
}

// names[i] labels counts[i], so both must list their entries in the same order. N ties their
// lengths together, but a swapped order would compile and mislabel the series.
template <std::size_t N>
void by_label(Writer& w, const char* name, const char* type, const char* help,
              const char* label_name, const char* const (&names)[N], const Counts<N>& counts) {
    w.family(name, type, help);
    for (std::size_t i = 0; i < N; ++i)
        w.sample(name, label(label_name, names[i]), static_cast<double>(counts[i]));
}

// A commit id for a label: one longer than any git prints, or not UTF-8 text, is shown as
// unknown (a rebound query may return anything).
constexpr std::size_t max_head = 128;

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::uint32_t c = static_cast<unsigned char>(s[i]);
        // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
        // is 14, so three. A stray continuation byte such as 0x80 matches no case and gets 0.
        const std::size_t n = c < 0x80         ? 1
                              : (c >> 5) == 6  ? 2
                              : (c >> 4) == 14 ? 3
                              : (c >> 3) == 30 ? 4
                                               : 0;
        // Refuses a sequence cut off by the end of the text, which also keeps the reads of s[i +
        // k] below in range.
        if (n == 0 || i + n > s.size())
            return false;
        // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or
        // four bytes. For 0xC3 0xA9 that leaves 3, and the loop makes 3 << 6 | 0x29 = 0xE9.
        std::uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const std::uint32_t d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0u) != 0x80u)
                return false;
            cp = cp << 6 | (d & 0x3Fu);
        }
        // Overlong forms, surrogates and what lies beyond the last code point are no UTF-8.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // least[n] is the smallest code point that needs n bytes. 0xC0 0x80 decodes to 0, below
        // 0x80, and is refused as overlong.
        if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += n;
    }
    return true;
}

std::string shown_head(const std::optional<std::string>& head) {
    if (!head || head->size() > max_head || !is_utf8(*head))
        return {};
    return *head;
}

// The steps that have run, each with its buckets, sum and count.
void histogram(Writer& w, const std::vector<Histogram>& git,
               const std::vector<std::string_view>& git_steps) {
    constexpr const char* name = "shipwarden_git_step_duration_seconds";
    w.family(name, "histogram", "How long each git step took, by git command.");
    const std::string bucket = std::string(name) + "_bucket";
    // `git` and `git_steps` run in parallel, so `git_steps` needs at least as many entries as
    // `git`.
    for (std::size_t step = 0; step < git.size(); ++step) {
        const Histogram& h = git[step];
        if (h.count == 0)
            continue;
        const std::string step_label = label("step", git_steps[step]);
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < git_buckets.size(); ++i) {
            // Each counts[i] holds only its own bucket, while an `le` series counts everything up
            // to its bound. Counts of 2, 1, 0 are written as 2, 3, 3.
            cumulative += h.counts[i];
            w.sample(bucket, step_label + ",le=\"" + number(git_buckets[i]) + "\"",
                     static_cast<double>(cumulative));
        }
        // Uses h.count, not the running sum: a step slower than the last bound is in no bucket and
        // would be missing here.
        w.sample(bucket, step_label + ",le=\"+Inf\"", static_cast<double>(h.count));
        w.sample(std::string(name) + "_sum", step_label, h.sum);
        w.sample(std::string(name) + "_count", step_label, static_cast<double>(h.count));
    }
}

}  // namespace

// Puts a duration into the first bucket whose bound is not below it, which relies on git_buckets
// ascending. With bounds 1 and 5, a step of 3 seconds goes to the second, and one of 9 seconds
// only to count and sum.
void Histogram::observe(double seconds) noexcept {
    for (std::size_t i = 0; i < git_buckets.size(); ++i) {
        if (seconds <= git_buckets[i]) {
            ++counts[i];
            // Stopping at the first match matters: histogram() adds the buckets up, so counting
            // larger ones here too would count a step several times.
            break;
        }
    }
    ++count;
    sum += seconds;
}

// Works only on its arguments, so one page shows one state of each. Routes::answer passes the
// latest published document, or a default one before the first, and a copy of the counters.
std::string render_metrics(const status::Document& doc, const Counters& s,
                           const std::vector<std::string_view>& git_steps) {
    Writer w;
    auto count = [](std::uint64_t v) { return static_cast<double>(v); };
    w.one("shipwarden_checks_total", "counter", "Checks of the remote branch begun.",
          count(s.checks));
    w.one("shipwarden_updates_total", "counter",
          "Updates applied: the working copy reset and cleaned to a new remote head.",
          count(s.updates));
    w.one("shipwarden_restarts_total", "counter",
          "Restarts an update triggered (the watcher's process ends with each).",
          count(s.restarts));
    by_label(w, "shipwarden_check_failures_total", "counter",
             "Checks that ended without an answer, by the step that failed.", "step", failure_steps,
             s.failures);
    by_label(w, "shipwarden_check_failure_reasons_total", "counter",
             "Checks that ended without an answer, by why: the host refused or could not be "
             "trusted (authentication), could not be reached (network), or other.",
             "reason", failure_reasons, s.failure_reasons);
    w.one("shipwarden_rollbacks_total", "counter",
          "Crash-loop rollbacks the start-up hook made right before this watcher started.",
          count(s.rollbacks));
    w.one("shipwarden_held_back_total", "counter",
          "Checks that found a held-back commit at the remote head and skipped it.",
          count(s.held_back));
    w.one("shipwarden_refused_commits_total", "counter",
          "New commits that failed the check before applying.", count(s.refused));
    w.one("shipwarden_consecutive_failures", "gauge", "Checks in a row that failed.",
          static_cast<double>(doc.consecutive_failures));
    // With no success yet the family is left out; a 0 would read as a success in 1970.
    if (doc.last_success)
        w.one("shipwarden_last_success_timestamp_seconds", "gauge",
              "When the last successful check ended, in seconds since the epoch.",
              doc.last_success->wall);
    if (doc.last_check)
        w.one("shipwarden_last_check_timestamp_seconds", "gauge",
              "When the last check began, in seconds since the epoch.", doc.last_check->wall);
    w.one("shipwarden_start_time_seconds", "gauge",
          "When this watcher started, in seconds since the epoch.", doc.started.wall);
    w.one("shipwarden_interval_seconds", "gauge", "The nominal time between two checks.",
          static_cast<double>(doc.interval));
    const std::string local = shown_head(doc.local_head);
    w.family("shipwarden_heads_info", "gauge",
             "The working copy's and the remote branch's heads as last seen (empty: unknown).");
    // The value is a constant 1 and the labels carry the information, so a changed head appears as
    // a new series.
    w.sample("shipwarden_heads_info",
             label("branch", doc.branch) + "," + label("local", local) + "," +
                 label("remote", shown_head(doc.remote_head)),
             1);
    // Left out while either head is unknown, because comparing with an empty one would report a
    // restart as due. `local` is also empty when shown_head() turned the head down.
    if (doc.application_head && !doc.application_head->empty() && !local.empty())
        w.one("shipwarden_application_outdated", "gauge",
              "1 while the application runs a commit other than the working copy's HEAD (a "
              "restart is due), 0 while it runs HEAD.",
              *doc.application_head == local ? 0 : 1);
    histogram(w, s.git, git_steps);
    by_label(w, "shipwarden_webhook_requests_total", "counter",
             "Requests to /webhook, by what became of them.", "outcome", webhook_outcomes,
             s.webhooks);
    // Routes adds to this when an event rings the bell at once and when tick() rings it later, so
    // it can stay below the accepted requests in the family above.
    w.one("shipwarden_webhook_checks_total", "counter",
          "Checks that webhook events asked for (many events within a second make one).",
          count(s.webhook_checks));
    return w.finish();
}

}  // namespace shipwarden::http
