#pragma once

// A renderer that keeps the drawn picture in memory, for every suite of
// desktop sharing until the Qt renderer runs. Key-colour pixels are drawn
// transparent (the picture under them stays), drawing is clipped to the
// picture, and every call is counted.
//
// Threads: every member takes the one internal mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FEngineImageRenderer.h"

namespace FSpace {

class OffscreenRenderer : public FEngineImageRenderer {
public:
    OffscreenRenderer() = default;

    // The picture, rows from the top, alpha 0 (the key rule's alpha is kept
    // apart: it never reaches the picture).
    std::vector<uint32_t> picture();
    std::vector<FWinRect> repaints();
    std::vector<unsigned char> cursorShape();
    std::vector<unsigned char> thumbnail();
    int calls(const std::string& name);
    // Pixels (alpha ignored) that differ from a grabber's raw screen, whose
    // key-colour pixels a grab would deliver as white; -1 for another size.
    long differingFrom(const std::vector<uint32_t>& rawScreen, int width, int height);
    // Writes the picture as a binary PPM (P6); false when it cannot.
    bool writePpm(const std::string& path);

    void Initialize(int width, int height, FEngineImageColorMode mode) override;
    void Destroy() override;
    int xRes() const override;
    int yRes() const override;
    FEngineImageColorMode ColorMode() const override;
    FWinColor TransparentColor32() const override;
    void TransparentColor32(FWinColor colour) override;
    unsigned short TransparentColor16() const override;
    void TransparentColor16(unsigned short colour) override;
    void PutFrameData(FRef<TFBinary<unsigned char>> data, FWinRect rect, FWinRect* clip) override;
    void PutFrameData(FRef<TFBinary<unsigned char>> data, FWinRect* rect) override;
    void PutFrameDataOpaque(FRef<TFBinary<unsigned char>> data, FWinRect rect) override;
    void PutFrameDataOpaque(FRef<TFBinary<unsigned char>> data) override;
    bool MouseVisible() const override;
    void MouseVisible(bool visible) override;
    FWinCoords MousePos() const override;
    void MousePos(FWinCoords pos) override;
    void PutCursorData(FRef<TFBinary<unsigned char>> shape) override;
    FRef<TFBinary<unsigned char>> GetCursor() override;
    FRef<FWinSurface> Surface() const override;
    void Surface(FRef<FWinSurface> surface) override;
    void Repaint() override;
    void Repaint(FWinRect rect) override;
    int getCurrentScreen() override { return 0; }
    FEngineImageRenderMode RenderMode() const override;
    void RenderMode(FEngineImageRenderMode mode) override;
    FWinColor UnusedAreaColor() const override;
    void UnusedAreaColor(FWinColor colour) override;
    FWinColor NoDataColor() const override;
    void NoDataColor(FWinColor colour) override;
    int ScrollX() const override;
    void ScrollX(int x) override;
    int ScrollY() const override;
    void ScrollY(int y) override;
    void PutMonitorThumbnail(FRef<TFBinary<unsigned char>> thumbnail) override;
    FRef<TFBinary<unsigned char>> GetMonitorThumbnail() override;
    FWinCoords TransformMouseCoords(FWinCoords coords) override { return coords; }
    void writeMessage(FGStr<wchar_t> text) override;

private:
    void count(const char* name) { ++m_calls[name]; }
    void draw(const TFBinary<unsigned char>* data, FWinRect rect, bool opaque);

    mutable std::mutex m_mutex;
    int m_width = 0;
    int m_height = 0;
    FEngineImageColorMode m_mode = FEngineImageColorMode32;
    std::vector<uint32_t> m_picture;
    std::vector<FWinRect> m_repaints;
    std::vector<unsigned char> m_cursor;
    std::vector<unsigned char> m_thumbnail;
    bool m_mouseVisible = true;
    FWinCoords m_mouse{0, 0};
    FWinColor m_transparent32{kEngineKeyColour};
    unsigned short m_transparent16 = 0;
    FEngineImageRenderMode m_renderMode = FEngineImageRenderModeNormal;
    FWinColor m_unused{0u};
    FWinColor m_noData{0u};
    int m_scrollX = 0;
    int m_scrollY = 0;
    FRef<FWinSurface> m_surface;
    std::map<std::string, int> m_calls;
};

}  // namespace FSpace
