#pragma once
// An owned reference to a GObject, released when it goes.

#include <glib-object.h>

#include <utility>

namespace ostedit::gtk {

template <typename T>
class ObjectRef {
public:
    ObjectRef() = default;
    // Takes over one reference the caller owns.
    explicit ObjectRef(T* object) : object_(object) {}
    ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ObjectRef& operator=(ObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ~ObjectRef() { reset(); }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
    }

private:
    T* object_ = nullptr;
};

// Text the toolkit allocated, freed when it goes.
class OwnedText {
public:
    explicit OwnedText(char* text) : text_(text) {}
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    ~OwnedText() { g_free(text_); }
    const char* get() const { return text_; }

private:
    char* text_;
};

}  // namespace ostedit::gtk
