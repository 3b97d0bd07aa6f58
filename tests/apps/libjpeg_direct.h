// JPEG files made and read with libjpeg directly, apart from the image
// codecs under test, so that a fault in those cannot hide itself. libjpeg's
// own error handling stays: a damaged file ends the test program with its
// message.
#pragma once

#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using LibjpegStep = std::function<void(jpeg_compress_struct*)>;

// width x height pixels of `components` samples in `space` (rows without
// padding) encoded in memory. configure runs after libjpeg's defaults are
// set, afterStart once the compression has started (to write markers).
inline std::string libjpeg_encode(unsigned int width, unsigned int height, int components, J_COLOR_SPACE space,
                                  const std::vector<unsigned char>& pixels, const LibjpegStep& configure = nullptr,
                                  const LibjpegStep& afterStart = nullptr) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    if (configure) configure(&c);
    jpeg_start_compress(&c, TRUE);
    if (afterStart) afterStart(&c);
    const size_t rowBytes = size_t{width} * static_cast<size_t>(components);
    for (unsigned int y = 0; y < height; y++) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + rowBytes * y);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string jpeg(reinterpret_cast<const char*>(buf), size);
    std::free(buf);
    return jpeg;
}

// A JPEG in memory with its header read (APP2 markers kept); nothing is
// read from empty bytes (a file that is not there), and ok() says so.
class LibjpegDecoder {
public:
    explicit LibjpegDecoder(std::string bytes) : bytes_(std::move(bytes)) {
        if (bytes_.empty()) return;
        cinfo.err = jpeg_std_error(&err_);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size());
        jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
        jpeg_read_header(&cinfo, TRUE);
    }
    ~LibjpegDecoder() {
        if (ok()) jpeg_destroy_decompress(&cinfo);
    }
    LibjpegDecoder(const LibjpegDecoder&) = delete;
    LibjpegDecoder& operator=(const LibjpegDecoder&) = delete;

    bool ok() const { return !bytes_.empty(); }

    // Every pixel, rows without padding, in cinfo.out_color_space.
    std::vector<unsigned char> pixels() {
        jpeg_start_decompress(&cinfo);
        const size_t rowBytes = size_t{cinfo.output_width} * static_cast<size_t>(cinfo.output_components);
        std::vector<unsigned char> px(rowBytes * cinfo.output_height);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = px.data() + rowBytes * cinfo.output_scanline;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        return px;
    }

    jpeg_decompress_struct cinfo{};

private:
    std::string bytes_;
    jpeg_error_mgr err_{};
};
