#pragma once

// The cameras of this machine: the V4L2 nodes <root>/dev/video* that can
// capture, and one open camera that delivers YU12 pictures through libv4l2
// (which converts the device's own formats, YUYV and MJPEG among them).
// No camera is a normal state: the list is then empty.
//
// Threads: FCameraDevices on any thread; an FCameraCapture is used by one
// thread at a time (the capture thread).

#include <memory>
#include <string>
#include <vector>

#include "FH264Encoder.h"

namespace FSpace {

struct FCameraDevice {
    std::string path;  // the node, under the root
    std::string name;  // the driver's card name
    std::string bus;   // the driver's bus_info
};

class FCameraDevices {
public:
    // root: the folder that holds dev/; empty for the system's.
    explicit FCameraDevices(std::string root = std::string());

    // Character devices named video<n> whose driver reports video capture,
    // by n. Anything else (links, files, pipes, devices of other kinds) is
    // left out without opening it, or after its capability query failed.
    std::vector<FCameraDevice> list() const;

private:
    std::string m_root;
};

class FCameraCapture {
public:
    // Opens the capture node, asks for YU12 at about width × height and
    // takes the size the driver chose. Null, with the reason in error, when
    // the node is no capture device or the format is refused.
    static std::unique_ptr<FCameraCapture> open(const std::string& path, int width, int height, std::string& error);
    ~FCameraCapture();
    FCameraCapture(const FCameraCapture&) = delete;
    FCameraCapture& operator=(const FCameraCapture&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }

    // Blocks for the next picture and describes it in sample (3 planes over
    // this object's buffer, valid until the next call). False, logged, when
    // the device fails or delivers a short picture.
    bool capture(FCameraSample& sample);

private:
    FCameraCapture(int fd, int width, int height, int bytesPerLine, size_t imageSize);

    int m_fd = -1;
    int m_width = 0;
    int m_height = 0;
    int m_bytesPerLine = 0;
    std::vector<unsigned char> m_buffer;
};

}  // namespace FSpace
