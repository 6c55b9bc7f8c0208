"""Stock Celery and python-socketio in each of the places around an algorithm container: ROLE [ADDRESS]."""

import queue
import socket
import sys

PREFIX = "orvex.computer_vision.object_detection.tasks."
PATIENCE = 60


def celery_app(url):
    from celery import Celery

    return Celery("peer", broker=url, backend=url)


def celery_client(url):
    app = celery_app(url)

    def call(task, /, *args, **kwargs):
        return app.send_task(PREFIX + task, args, kwargs).get(timeout=PATIENCE, propagate=False)

    ok = {"status": "ok"}
    assert call("alive") == {"status": "alive"}
    assert call("set_version_task", "2") == ok
    assert call("set", inference_config={"size": 3}) == ok
    assert call("to_gpu") == {"error": "you have to load weights before sending the algorithm to the gpu."}
    assert call("load_weights", "coco", device="cpu") == ok
    assert call("to_cpu") == ok
    assert call("detect", "home.jpg")[0]["class"] == "box"
    assert call("detect_video_task", "tree.avi") is None
    assert call("start_video_detection_task", video_path="missing.avi") is None
    assert call("pause_video_detection_task") is None
    assert call("resume_video_detection_task") is None
    assert call("unload") == ok
    assert repr(call("train_task", "cats", "first", {}, "", {})) == "RuntimeError('diverged')"
    assert isinstance(call("load_weights", "coco", weights="coco"), TypeError)


def celery_worker(url):
    app = celery_app(url)

    @app.task(name=PREFIX + "set_version_task")
    def set_version(version):
        return {"status": "ok"}

    @app.task(name=PREFIX + "set")
    def configure(inference_config):
        raise ValueError(f"{inference_config} won't do")

    app.worker_main(["worker", "--pool=solo", "--without-mingle", "--without-gossip", "--without-heartbeat"])


def socketio_client(url):
    import socketio

    events = queue.Queue()
    client = socketio.Client(reconnection=False)
    client.on("*", lambda name, *data: events.put(name))
    client.connect(url, transports=["websocket"])
    # This client runs each handler on a thread of its own, which loses their order.
    client.emit("detect_video", {"video": "tree.avi"})
    heard = sorted(events.get(timeout=PATIENCE) for _ in range(69))
    assert heard == ["detected"] * 68 + ["video_ended"], heard
    client.emit("start_video_detection", {"video": "tree.avi"})
    heard = sorted(events.get(timeout=PATIENCE) for _ in range(70))
    assert heard == ["detected"] * 68 + ["video_exhausted", "video_loaded"], heard
    client.disconnect()


def socketio_listener(url):
    import socketio

    class Listener(socketio.RedisManager):
        def _handle_emit(self, message):
            print(message["event"], message["data"], flush=True)

    print("listening", flush=True)
    socketio.Server(client_manager=Listener(url), async_mode="threading").manager._thread()


def socketio_server(_):
    import socketio
    from aiohttp import web

    server = socketio.AsyncServer()

    @server.event
    async def start_video_detection(client, request):
        """As a container from before "video_exhausted", for the frames of tree.avi."""
        await server.emit("video_loaded")
        for _ in range(68):
            await server.emit("detected", [])

    @server.event
    async def train(client, request):
        await server.emit("new_metrics", request)
        await server.emit("finished_training")

    async def accept(request):
        assert await request.json() == {"version": "default"}
        return web.json_response({"status": "ok"})

    app = web.Application()
    app.router.add_post("/set_version", accept)
    server.attach(app)
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    web.run_app(app, sock=listener, print=None)


globals()[sys.argv[1]](sys.argv[2])
