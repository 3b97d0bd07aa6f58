// Allocator interface of the library and the standard allocator over the heap.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

// Every allocation of the library goes through an icmAlloc, so that a caller
// can supply its own memory management. Sizes are unsigned 32-bit.
class icmAlloc {
public:
    virtual void* malloc(unsigned int size) = 0;
    virtual void* calloc(unsigned int count, unsigned int size) = 0;
    virtual void* realloc(void* block, unsigned int size) = 0;
    virtual void free(void* block) = 0;
    // Releases the allocator object itself.
    virtual void del() = 0;

protected:
    virtual ~icmAlloc() = default;
};

// The five operations over the process heap.
class icmAllocStd : public icmAlloc {
public:
    void* malloc(unsigned int size) override;
    void* calloc(unsigned int count, unsigned int size) override;
    void* realloc(void* block, unsigned int size) override;
    void free(void* block) override;
    void del() override;
};

icmAlloc* new_icmAllocStd();

// Allocate zero-filled memory for a T through the allocator and construct it
// in place; nullptr when the memory is not available.
template <class T, class... Args>
T* icm_new(icmAlloc* al, Args&&... args) {
    if (al == nullptr) return nullptr;
    void* mem = al->calloc(1, static_cast<unsigned int>(sizeof(T)));
    if (mem == nullptr) return nullptr;
    return ::new (mem) T(std::forward<Args>(args)...);
}

// Destroy an object made by icm_new and return its memory to the allocator.
template <class T>
void icm_destroy(icmAlloc* al, T* obj) {
    if (obj == nullptr) return;
    obj->~T();
    al->free(obj);
}

// A temporary byte buffer taken from an allocator and given back when it
// goes out of scope, so that every exit path releases it.
class icmBuffer {
public:
    icmBuffer(icmAlloc* al, unsigned int size) : al_(al), p_(static_cast<unsigned char*>(al->malloc(size))) {}
    icmBuffer(icmAlloc* al, unsigned int count, unsigned int size)
        : al_(al), p_(static_cast<unsigned char*>(al->calloc(count, size))) {}
    // An empty buffer that allocate() gives its bytes later.
    explicit icmBuffer(icmAlloc* al) : al_(al), p_(nullptr) {}
    ~icmBuffer() {
        if (p_ != nullptr) al_->free(p_);
    }
    icmBuffer(const icmBuffer&) = delete;
    icmBuffer& operator=(const icmBuffer&) = delete;
    // Take size bytes, giving back any held before; false when the memory
    // is not available.
    bool allocate(unsigned int size) {
        if (p_ != nullptr) al_->free(p_);
        p_ = static_cast<unsigned char*>(al_->malloc(size));
        return p_ != nullptr;
    }
    explicit operator bool() const { return p_ != nullptr; }
    unsigned char* get() const { return p_; }

private:
    icmAlloc* al_;
    unsigned char* p_;
};
