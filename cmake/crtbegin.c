/* Start-up object that takes the place of libgcc's crtbegin.o in the images
 * that name this folder with -B (cmake/KivoRelease.cmake).
 *
 * libgcc's own version looks for libgcc_s_dw2-1.dll in the process when the
 * image starts and, when another module has loaded it, registers this image's
 * unwind tables with that DLL's frame list (calling LoadLibraryA inside
 * DllMain on the way). The image's statically linked unwinder then finds none
 * of its own frames, and the first exception it throws and catches ends the
 * process through abort(). This version always registers with the unwinder
 * linked into the image and calls nothing else.
 *
 * crtend.o (left as it is) calls __gcc_register_frame from the first
 * constructor and closes .eh_frame with a zero terminator; this object comes
 * before every other contributor of the image's tables. */

void __register_frame_info(const void* begin, void* object);
void* __deregister_frame_info(const void* begin);
int atexit(void (*function)(void));

static const char eh_frame_begin[] __attribute__((used, section(".eh_frame"), aligned(4))) = {};

/* libgcc's struct object: six words on i686; its contents are the unwinder's. */
static void* frame_object[8];

void __gcc_deregister_frame(void) { __deregister_frame_info(eh_frame_begin); }

void __gcc_register_frame(void) {
    __register_frame_info(eh_frame_begin, frame_object);
    atexit(__gcc_deregister_frame);
}
