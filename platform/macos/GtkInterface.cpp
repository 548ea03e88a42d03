// With a display: GTK 3, the interface file read by GtkBuilder.
#include <gtk/gtk.h>

#include <deque>
#include <mutex>

#include "platform/macos/Interface.hpp"
#include "platform/macos/SystemLog.hpp"

namespace macos {

namespace {

// post may be called from any thread; the queued work runs on the thread in gtk_main, in post
// order.
class GtkRunLoop : public RunLoop {
public:
    // Removes a pending idle source so drain never runs against a destroyed loop.
    ~GtkRunLoop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (source_ != 0) g_source_remove(source_);
    }

    void post(std::function<void()> work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
        // One idle source drains the queue in order.
        if (source_ == 0) source_ = g_idle_add(&GtkRunLoop::drain, this);
    }

    void run() override { gtk_main(); }
    void quit() override { gtk_main_quit(); }

private:
    // Takes the whole queue and clears source_ under the lock, then runs the batch unlocked: work
    // that posts more schedules a fresh idle source instead of deadlocking or being lost. Returns
    // G_SOURCE_REMOVE because source_ no longer names this source.
    static gboolean drain(gpointer self) {
        auto* loop = static_cast<GtkRunLoop*>(self);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(loop->mutex_);
            batch.swap(loop->queue_);
            loop->source_ = 0;
        }
        for (auto& work : batch)
            work();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    guint source_ = 0;
};

class GtkWindowObject : public Window {
public:
    explicit GtkWindowObject(GtkWindow* window) : window_(window) {
        // The update cannot be interrupted: closing the window does nothing.
        g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_true), nullptr);
        // Every window is shown, with its children, as soon as it is wrapped.
        gtk_widget_show_all(GTK_WIDGET(window_));
    }
    // Destroys the window the builder made.
    ~GtkWindowObject() override { gtk_widget_destroy(GTK_WIDGET(window_)); }
    std::string title() const override {
        const char* t = gtk_window_get_title(window_);
        // gtk_window_get_title gives null for a window without a title.
        return t ? t : "";
    }

private:
    GtkWindow* window_;
};

class GtkProgressObject : public ProgressIndicator {
public:
    // The extra reference keeps the bar valid after its window is destroyed, until this wrapper
    // drops it.
    explicit GtkProgressObject(GtkProgressBar* bar) : bar_(bar) { g_object_ref(bar_); }
    ~GtkProgressObject() override {
        stopPulse();
        g_object_unref(bar_);
    }

protected:
    void indeterminateChanged() override { update(); }
    void animationChanged() override { update(); }

private:
    // Pulses every 100 ms only while animating and indeterminate; any other state stops the pulse
    // and empties the bar.
    void update() {
        if (isAnimating() && isIndeterminate()) {
            // timer_ prevents a second timer when both flags change.
            if (timer_ == 0) timer_ = g_timeout_add(100, &GtkProgressObject::pulse, this);
        } else {
            stopPulse();
            gtk_progress_bar_set_fraction(bar_, 0.0);
        }
    }
    void stopPulse() {
        if (timer_ != 0) g_source_remove(timer_);
        timer_ = 0;
    }
    // G_SOURCE_CONTINUE makes the timer repeat until stopPulse removes it.
    static gboolean pulse(gpointer self) {
        gtk_progress_bar_pulse(static_cast<GtkProgressObject*>(self)->bar_);
        return G_SOURCE_CONTINUE;
    }

    GtkProgressBar* bar_;
    guint timer_ = 0;
};

class GtkBackend : public InterfaceBackend {
public:
    // The wrappers go first, while the builder still holds its objects.
    ~GtkBackend() override {
        owned_.clear();
        if (builder_) g_object_unref(builder_);
    }

    RunLoop& loop() override { return loop_; }

    std::vector<std::pair<std::string, Object*>> load(const std::string& path) override {
        builder_ = gtk_builder_new();
        GError* error = nullptr;
        if (!gtk_builder_add_from_file(builder_, path.c_str(), &error)) {
            systemLog("Could not load the interface file " + path + ": " + (error ? error->message : "unknown error"));
            if (error) g_error_free(error);
            return {};
        }
        std::vector<std::pair<std::string, Object*>> objects;
        // Progress bars first; each keeps a reference, so destroying its window is safe.
        GSList* all = gtk_builder_get_objects(builder_);
        // Pass 0 wraps progress bars and pass 1 windows, so bars come first in owned_ and in the
        // result.
        for (int pass = 0; pass < 2; ++pass) {
            for (GSList* item = all; item; item = item->next) {
                GObject* object = G_OBJECT(item->data);
                // Objects without a buildable name have no id and are skipped, as is every class
                // but progress bars and windows.
                if (!GTK_IS_BUILDABLE(object)) continue;
                const char* id = gtk_buildable_get_name(GTK_BUILDABLE(object));
                if (!id) continue;
                if (pass == 0 && GTK_IS_PROGRESS_BAR(object)) {
                    owned_.push_back(std::make_unique<GtkProgressObject>(GTK_PROGRESS_BAR(object)));
                } else if (pass == 1 && GTK_IS_WINDOW(object)) {
                    owned_.push_back(std::make_unique<GtkWindowObject>(GTK_WINDOW(object)));
                } else {
                    continue;
                }
                objects.emplace_back(id, owned_.back().get());
            }
        }
        // Frees the list, not its objects, which stay with the builder.
        g_slist_free(all);
        return objects;
    }

private:
    GtkRunLoop loop_;
    GtkBuilder* builder_ = nullptr;
    std::vector<std::unique_ptr<Object>> owned_;
};

} // namespace

// gtk_init_check fails when no display can be opened, and the caller then gets null.
std::unique_ptr<InterfaceBackend> makeGtkBackend() {
    // No command-line arguments go to GTK: ours are paths, never toolkit options.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkBackend>();
}

} // namespace macos
