/*
 * Turns script text into Step values and carries raw lines and test actions to the dialog thread.
 * StepQueue::fromText or fromStream fill a queue line by line, and the thread that takes each Item
 * runs parseStep on its text. parseStep splits the text with splitWords and then checks the words
 * each verb needs. Every push and close calls the function set by setWake outside the mutex, so a
 * waiting UI loop can check available() and finished() again.
 */
#include "platform/ui/headless/script.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/resources.h"

namespace vexa::ui {
namespace {

// The longest wait a step may ask for (sleep, wait-for, wait-box): a day.
constexpr double kLongestWaitSeconds = 24 * 3600;

// One word of a line; quoted records that it came from double quotes, which makes parseInteger and
// parseSeconds refuse it, so "5" stays text.
struct Word {
    std::string text;
    bool quoted = false;
};

// Splits a line into words; stops at a comment. An error text for an open quote.
Result<std::vector<Word>, std::string> splitWords(std::string_view line) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        // Blanks are space, tab and carriage return, so a line read with CRLF endings loses its
        // trailing \r here.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // '#' ends the line only where a word would start: in a#b it is part of the word, and
        // inside quotes it is text.
        if (c == '#') {
            break;
        }
        Word word;
        // A quoted word ends at its closing quote, and any character right after that quote starts
        // a new word, so "a"b gives the words a and b.
        if (c == '"') {
            word.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                // A backslash takes the next character literally, except n, t and r, which become
                // newline, tab and carriage return. A backslash as the last character of the line
                // is kept as itself, and the quote is then reported as not closed.
                if (d == '\\' && i < line.size()) {
                    char e = line[i++];
                    d = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                }
                word.text += d;
            }
            if (!closed) {
                return Err{std::string("a quote is not closed")};
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                word.text += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Reads a whole unquoted word as a base-10 long; trailing characters, overflow (errno set) or an
// empty word give nothing. The empty check matters because strtol on an empty string returns 0
// with end already at the terminator.
std::optional<long> parseInteger(const Word& word) {
    if (word.quoted || word.text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(word.text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// Like parseInteger, but for a decimal number of seconds. strtod would also accept inf and nan,
// which isfinite turns away, and negative values are refused, so 0.5 passes and -1 does not.
std::optional<double> parseSeconds(const Word& word) {
    if (word.quoted || word.text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(word.text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// Joins words [from, to) with one space each, dropping quotes and the original spacing: the words
// type, 5 and "a  b" give type 5 a  b. When from == to the result is an empty string.
std::string joinWords(const std::vector<Word>& words, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) {
            out += ' ';
        }
        out += words[i].text;
    }
    return out;
}

}  // namespace

// Splits the line and returns an empty optional when no words remain; otherwise the first word is
// the verb. Each verb's word count and values are checked here, and only the fields that verb uses
// are filled, the rest keeping Step's defaults.
Result<std::optional<Step>, std::string> parseStep(std::string_view line, int lineNumber) {
    auto split = splitWords(line);
    if (!split) {
        return Err{split.error()};
    }
    const std::vector<Word>& w = *split;
    if (w.empty()) {
        return std::optional<Step>();
    }
    Step step;
    step.line = lineNumber;
    // source is rebuilt from the words, not copied from the line, so messages show the step
    // without its quotes or trailing comment.
    step.source = joinWords(w, 0, w.size());
    const std::string& verb = w[0].text;
    // Control IDs must be unquoted integers from 0 to 65535; the lambda parses w[1] afresh on each
    // call.
    auto id = [&]() -> std::optional<int> {
        if (w.size() < 2) {
            return std::nullopt;
        }
        auto v = parseInteger(w[1]);
        if (!v || *v < 0 || *v > 0xFFFF) {
            return std::nullopt;
        }
        return static_cast<int>(*v);
    };
    auto usage = [&](const char* form) -> Result<std::optional<Step>, std::string> {
        return Err{std::string("expected: ") + form};
    };

    // dump and close take no words; with extra words they fall through to the unknown-step error
    // at the end.
    if (verb == "dump" && w.size() == 1) {
        step.kind = Step::Kind::kDump;
    } else if (verb == "close" && w.size() == 1) {
        step.kind = Step::Kind::kClose;
    } else if (verb == "click") {
        if (w.size() != 2 || !id()) {
            return usage("click ID");
        }
        step.kind = Step::Kind::kClick;
        step.id = *id();
    } else if (verb == "dblclick" || verb == "select") {
        const char* form = verb == "select" ? "select ID ROW" : "dblclick ID ROW";
        if (w.size() != 3 || !id()) {
            return usage(form);
        }
        auto row = parseInteger(w[2]);
        // ROW -1 stands for no row; the upper bound keeps the value within int.
        if (!row || *row < -1 || *row > 0xFFFFFF) {
            return usage(form);
        }
        step.kind = verb == "select" ? Step::Kind::kSelect : Step::Kind::kDblClick;
        step.id = *id();
        step.row = static_cast<int>(*row);
    } else if (verb == "type") {
        if (w.size() < 2 || !id()) {
            return usage("type ID TEXT");
        }
        step.kind = Step::Kind::kType;
        step.id = *id();
        // Everything after the ID, joined with single spaces, is the new text: type 5 a   b gives
        // "a b", and type 5 alone gives an empty text.
        step.text = joinWords(w, 2, w.size());
    } else if (verb == "key") {
        if (w.size() != 2 || (w[1].text != "enter" && w[1].text != "escape")) {
            return usage("key enter|escape");
        }
        step.kind = Step::Kind::kKey;
        step.enter = w[1].text == "enter";
    } else if (verb == "wait-for" && w.size() >= 2 && w[1].text == "box") {
        if (w.size() < 3) {
            return usage("wait-for box TEXT [SECONDS]");
        }
        step.kind = Step::Kind::kWaitBox;
        size_t end = w.size();
        // The last word counts as seconds only when there are four words or more and it parses. So
        // wait-for box Saved 5 waits 5 s for Saved, wait-for box 5 waits the default 10 s for the
        // text 5, and a quoted last word stays text. A number over a day is an error, not text.
        if (w.size() >= 4) {
            if (auto s = parseSeconds(w.back())) {
                if (*s > kLongestWaitSeconds) {
                    return usage("wait-for box TEXT [SECONDS], at most 86400 seconds");
                }
                step.seconds = *s;
                --end;
            }
        }
        step.text = joinWords(w, 2, end);
    } else if (verb == "wait-for") {
        if (w.size() < 3 || !id()) {
            return usage("wait-for ID TEXT [SECONDS]");
        }
        step.kind = Step::Kind::kWaitFor;
        step.id = *id();
        size_t end = w.size();
        if (w.size() >= 4) {
            if (auto s = parseSeconds(w.back())) {
                if (*s > kLongestWaitSeconds) {
                    return usage("wait-for ID TEXT [SECONDS], at most 86400 seconds");
                }
                step.seconds = *s;
                --end;
            }
        }
        step.text = joinWords(w, 2, end);
    } else if (verb == "wait-box") {
        // With no argument the wait is 10 s. The step leaves text empty, which the runner reads as
        // any message box or save dialog.
        auto s = w.size() == 2 ? parseSeconds(w[1]) : std::optional<double>(10);
        if (w.size() > 2 || !s || *s > kLongestWaitSeconds) {
            return usage("wait-box [SECONDS], at most 86400 seconds");
        }
        step.kind = Step::Kind::kWaitBox;
        step.seconds = *s;
    } else if (verb == "sleep") {
        auto ms = w.size() == 2 ? parseInteger(w[1]) : std::nullopt;
        // The bound is 86,400,000 ms, which fits the int milliseconds field.
        if (!ms || *ms < 0 || *ms > static_cast<long>(kLongestWaitSeconds) * 1000) {
            return usage("sleep MS");
        }
        step.kind = Step::Kind::kSleep;
        step.milliseconds = static_cast<int>(*ms);
    } else if (verb == "answer") {
        if (w.size() != 2) {
            return usage("answer ok|cancel|yes|no");
        }
        const std::string& a = w[1].text;
        step.kind = Step::Kind::kAnswer;
        if (a == "ok") {
            step.answer = kIdOk;
        } else if (a == "cancel") {
            step.answer = kIdCancel;
        } else if (a == "yes") {
            step.answer = kIdYes;
        } else if (a == "no") {
            step.answer = kIdNo;
        } else {
            return usage("answer ok|cancel|yes|no");
        }
    } else if (verb == "save") {
        if (w.size() < 2) {
            return usage("save PATH");
        }
        step.kind = Step::Kind::kSave;
        // The path is the rest of the line, so blanks between unquoted words collapse to one;
        // quoting keeps them.
        step.text = joinWords(w, 1, w.size());
    } else {
        // Reached for an unknown verb and for dump or close with extra words.
        return Err{"unknown step \"" + verb + "\" or wrong number of words"};
    }
    return std::optional<Step>(std::move(step));
}

// Splits on '\n' only. A trailing newline adds no empty last line and an empty text pushes
// nothing, but the queue is closed either way, so finished() holds once every line is taken.
std::shared_ptr<StepQueue> StepQueue::fromText(std::string_view text) {
    auto queue = std::make_shared<StepQueue>();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size()) {
                queue->pushLine(std::string(text.substr(start)));
            }
            break;
        }
        queue->pushLine(std::string(text.substr(start, end - start)));
        start = end + 1;
    }
    queue->close();
    return queue;
}

// The thread holds the queue by shared_ptr and the stream by reference, so the stream must stay
// alive while the thread can read it. At the end of the stream or on a read error, the queue is
// closed.
std::shared_ptr<StepQueue> StepQueue::fromStream(std::istream& in) {
    auto queue = std::make_shared<StepQueue>();
    std::thread([queue, &in] {
        std::string line;
        while (std::getline(in, line)) {
            queue->pushLine(line);
        }
        queue->close();
    }).detach();
    return queue;
}

void StepQueue::pushLine(std::string text) {
    {
        std::lock_guard<std::mutex> l(mu_);
        Item item;
        // Lines are numbered from 1 in push order; this number is what error messages report.
        item.line = ++lines_;
        item.text = std::move(text);
        items_.push_back(std::move(item));
    }
    pushed();
}

void StepQueue::pushCall(std::function<void(Application&)> call) {
    {
        std::lock_guard<std::mutex> l(mu_);
        Item item;
        // A call takes the number of the line pushed before it without advancing the count, so a
        // failure there reports that line, or 0 if no line came first.
        item.line = lines_;
        item.call = std::move(call);
        items_.push_back(std::move(item));
    }
    pushed();
}

void StepQueue::close() {
    {
        std::lock_guard<std::mutex> l(mu_);
        // Items still queued can be taken after close; finished() becomes true only once they are
        // gone.
        closed_ = true;
    }
    pushed();
}

bool StepQueue::available() const {
    std::lock_guard<std::mutex> l(mu_);
    return !items_.empty();
}

bool StepQueue::finished() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_ && items_.empty();
}

// Items come out in push order. An empty queue gives nothing rather than blocking, so a consumer
// waits through the wake function instead.
std::optional<StepQueue::Item> StepQueue::take() {
    std::lock_guard<std::mutex> l(mu_);
    if (items_.empty()) {
        return std::nullopt;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void StepQueue::setWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> l(mu_);
    wake_ = std::move(wake);
}

// The wake function is copied under the lock and called after the lock is released. It may
// therefore call back into the queue, or run alongside setWake, without deadlocking on the
// non-recursive mutex.
void StepQueue::pushed() {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> l(mu_);
        wake = wake_;
    }
    if (wake) {
        wake();
    }
}

}  // namespace vexa::ui
