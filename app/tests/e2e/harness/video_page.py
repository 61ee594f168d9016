"""A video as a browser plays it: the harness's headless chromium plays an MP4 in a <video> of a
page served from loopback, draws one picture into a canvas and reads pixels back from it.

    with Chromium() as browser:
        width, height, rows = played_rows(browser, mp4_bytes, [y, ...], at=0.5)
        rows[y][x]   # (r, g, b) of that pixel as the page drew it
"""
import json

from harness.http_service import HttpService

PAGE = """<!doctype html><html><body><canvas id="c"></canvas><script>
window.result = null;
(async () => {
  try {
    const blob = await (await fetch("/video.mp4")).blob();
    const video = document.createElement("video");
    video.muted = true;
    video.src = URL.createObjectURL(blob);
    await new Promise((ok, fail) => { video.onloadeddata = ok; video.onerror = () => fail(
        new Error("video error " + (video.error && video.error.code))); });
    video.currentTime = %(at)f;
    await new Promise(ok => { video.onseeked = ok; });
    const canvas = document.getElementById("c");
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext("2d", {willReadFrequently: true});
    context.drawImage(video, 0, 0);
    const rows = {};
    for (const y of %(rows)s) {
      const data = context.getImageData(0, y, canvas.width, 1).data;
      const row = [];
      for (let i = 0; i < data.length; i += 4) row.push(data[i], data[i + 1], data[i + 2]);
      rows[y] = row;
    }
    window.result = {width: canvas.width, height: canvas.height, rows: rows};
  } catch (e) {
    window.result = {error: String(e)};
  }
})();
</script></body></html>"""


def played_rows(browser, mp4, rows, at=0.5, timeout=30.0):
    """(width, height, {y: [(r, g, b) of each pixel]}) of the rows `rows` of the picture shown
    `at` seconds into the MP4 `mp4` (bytes), as chromium draws it into a canvas; fails with the
    page's error when it cannot play it."""
    page_text = PAGE % {"at": at, "rows": json.dumps(list(rows))}

    def serve(request):
        if request.path == "/video.mp4":
            return 200, mp4, "video/mp4"
        return 200, page_text, "text/html"

    with HttpService(serve) as service:
        page = browser.open(service.url("/"))
        try:
            result = page.wait_for("window.result", timeout=timeout)
        finally:
            page.close()
    if "error" in result:
        raise AssertionError("chromium could not play the video: " + result["error"])
    return result["width"], result["height"], {
        int(y): [tuple(row[i:i + 3]) for i in range(0, len(row), 3)]
        for y, row in result["rows"].items()}
