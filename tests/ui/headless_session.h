// A headless Application driven by a script, for in-process dialog tests:
//
//   vexa::test::HeadlessSession s("click 302\nclick 1\n");
//   DemoDialog dialog;
//   EXPECT_EQ(dialog.doModal(), ui::kIdOk);
//   EXPECT_EQ(s.out.str(), "...");      // what dump, boxes, ... printed
//   EXPECT_FALSE(s.failed());
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/ui/application.h"
#include "platform/ui/headless/headless_backend.h"
#include "platform/ui/headless/script_runner.h"

namespace vexa::test {

struct HeadlessSession {
    // A whole script (the queue is closed after it), or an open queue the test
    // pushes to (`open` = true).
    explicit HeadlessSession(std::string_view script, bool open = false) {
        if (open) {
            steps = std::make_shared<ui::StepQueue>();
            for (size_t start = 0; start < script.size();) {
                size_t end = script.find('\n', start);
                if (end == std::string_view::npos) {
                    end = script.size();
                }
                steps->pushLine(std::string(script.substr(start, end - start)));
                start = end + 1;
            }
        } else {
            steps = ui::StepQueue::fromText(script);
        }
        auto r = std::make_unique<ui::ScriptRunner>(steps, out, err);
        runner = r.get();
        app =
            std::make_unique<ui::Application>(std::make_unique<ui::HeadlessBackend>(std::move(r)));
        app->setTitle("Demo");
    }

    bool failed() const { return runner->failed(); }
    const std::string& failure() const { return runner->failure(); }

    std::ostringstream out;
    std::ostringstream err;
    std::shared_ptr<ui::StepQueue> steps;
    ui::ScriptRunner* runner = nullptr;
    std::unique_ptr<ui::Application> app;
};

// Sets the locale environment (LC_ALL) for the life of the object: the user
// default and UI language, and the narrow encoding, follow it.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* locale) {
        if (const char* old = std::getenv("LC_ALL")) {
            old_ = old;
        }
        ::setenv("LC_ALL", locale, 1);
    }
    ~ScopedLocale() {
        if (old_) {
            ::setenv("LC_ALL", old_->c_str(), 1);
        } else {
            ::unsetenv("LC_ALL");
        }
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace vexa::test
