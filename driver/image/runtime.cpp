// The four memory routines that GCC may call on its own, even in freestanding
// code: for a structure copy or clear, or for a loop it recognizes as one.
// The image has no C runtime and imports nothing but the port driver's
// services, so it carries its own. The linker drops those never called.
//
// Built only into the image, with -fno-tree-loop-distribute-patterns and
// -fno-builtin, so that these loops are not turned back into calls of
// themselves.
typedef __SIZE_TYPE__ size_t;

extern "C" {

void* memcpy(void* Destination, const void* Source, size_t Count) {
    unsigned char* d = static_cast<unsigned char*>(Destination);
    const unsigned char* s = static_cast<const unsigned char*>(Source);
    for (size_t i = 0; i < Count; i++) {
        d[i] = s[i];
    }
    return Destination;
}

void* memmove(void* Destination, const void* Source, size_t Count) {
    unsigned char* d = static_cast<unsigned char*>(Destination);
    const unsigned char* s = static_cast<const unsigned char*>(Source);
    if (d < s) {
        for (size_t i = 0; i < Count; i++) {
            d[i] = s[i];
        }
    } else {
        for (size_t i = Count; i > 0; i--) {
            d[i - 1] = s[i - 1];
        }
    }
    return Destination;
}

void* memset(void* Destination, int Value, size_t Count) {
    unsigned char* d = static_cast<unsigned char*>(Destination);
    for (size_t i = 0; i < Count; i++) {
        d[i] = static_cast<unsigned char>(Value);
    }
    return Destination;
}

int memcmp(const void* Left, const void* Right, size_t Count) {
    const unsigned char* l = static_cast<const unsigned char*>(Left);
    const unsigned char* r = static_cast<const unsigned char*>(Right);
    for (size_t i = 0; i < Count; i++) {
        if (l[i] != r[i]) {
            return l[i] < r[i] ? -1 : 1;
        }
    }
    return 0;
}

}  // extern "C"
