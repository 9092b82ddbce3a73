// Two threads race on a plain int inside the comparator of an OpenSSL stack
// sort: a race between two of our own functions, reached through OpenSSL.
// Under ThreadSanitizer it must be reported.
#include <openssl/stack.h>

#include <thread>

namespace {

int comparisons = 0;  // shared without a lock on purpose

// Each argument points at a stack slot, which holds a pointer to the value.
extern "C" int CountingCompare(const void* a, const void* b) {
    ++comparisons;
    const int left = **static_cast<const int* const*>(a);
    const int right = **static_cast<const int* const*>(b);
    return left < right ? -1 : (left > right ? 1 : 0);
}

void SortOnce() {
    static const int values[] = {5, 3, 9, 1, 7, 2, 8};
    OPENSSL_STACK* stack = OPENSSL_sk_new(CountingCompare);
    for (const int& value : values) {
        OPENSSL_sk_push(stack, &value);
    }
    OPENSSL_sk_sort(stack);
    OPENSSL_sk_free(stack);
}

}  // namespace

int main() {
    std::thread first(SortOnce);
    std::thread second(SortOnce);
    first.join();
    second.join();
    return comparisons > 0 ? 0 : 1;
}
