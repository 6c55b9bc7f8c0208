"""Either end of Socket.IO, on python-socketio. With an address it is a client, without one a server."""

import asyncio
import queue
import socket
import sys

import socketio
from aiohttp import web


def talk_to(url):
    """Prints what comes back for an event sent after several heartbeats."""
    client = socketio.Client(reconnection=False)
    answers = queue.Queue()
    client.on("echoed", lambda *arguments: answers.put(arguments))
    client.connect(url, transports=["websocket"], wait_timeout=60)
    client.sleep(2.5)
    client.call("echo", {"text": "é", "list": [1.5, None]})
    print(ascii(answers.get(timeout=60)))
    client.emit("echo")
    print(answers.get(timeout=60))
    client.disconnect()


async def serve():
    """Prints its port, and then the notes that it is sent."""
    server = socketio.AsyncServer(ping_interval=0.2, ping_timeout=2, async_handlers=False)

    @server.event
    async def connect(sid, _):
        await server.emit("early", to=sid)

    @server.event
    async def count(sid, limit):
        for number in range(limit):
            await server.emit("number", number, to=sid)

    @server.event
    async def note(_, text):
        print(text, flush=True)

    @server.event
    async def dismiss(sid):
        await server.disconnect(sid)

    app = web.Application()
    server.attach(app)
    runner = web.AppRunner(app)
    await runner.setup()
    listener = socket.create_server(("127.0.0.1", 0))
    await web.SockSite(runner, listener).start()
    print(listener.getsockname()[1], flush=True)
    await asyncio.Event().wait()


if len(sys.argv) > 1:
    talk_to(sys.argv[1])
else:
    asyncio.run(serve())
