"""A WebSocket server on aiohttp that does what its client's messages tell it to. Prints its port.

Given a certificate and its key, it speaks TLS.
"""

import asyncio
import json
import socket
import ssl
import sys

from aiohttp import WSMsgType, web

state = {"refusals": 0, "pings": 0, "drops": 0}


def frame(opcode, payload, last):
    return bytes([opcode | (0x80 if last else 0), len(payload)]) + payload


async def channel(request):
    if state["refusals"] > 0:
        state["refusals"] -= 1
        return web.Response(status=403)
    ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
    await ws.prepare(request)
    deaf = False
    async for message in ws:
        if message.type == WSMsgType.PING:
            state["pings"] += 1
            if not deaf:
                await ws.pong(message.data)
        elif message.type == WSMsgType.PONG:
            state["pong"] = message.data.decode()
        elif message.type == WSMsgType.TEXT:
            order = json.loads(message.data)
            for text in order.get("say", []):
                await ws.send_str(text)
            if "bytes" in order:
                await ws.send_bytes(order["bytes"].encode())
            if "fragments" in order:
                first, middle, last = (piece.encode() for piece in order["fragments"])
                request.transport.write(
                    frame(1, first, False) + frame(9, b"", True) + frame(0, middle, False) + frame(0, last, True))
            if "ping" in order:
                await ws.ping(order["ping"].encode())
            if "tell" in order:
                await ws.send_json({**state, "target": request.raw_path}[order["tell"]])
            state["refusals"] = order.get("refuse", 0)
            deaf = order.get("deaf", deaf)
            if "drop" in order:
                request.transport.close()
                state["drops"] += 1
    return ws


async def report(_):
    return web.json_response(state)


async def main():
    tls = None
    if len(sys.argv) > 1:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*sys.argv[1:])
    app = web.Application()
    app.add_routes([web.get("/channel/", channel), web.get("/state", report)])
    runner = web.AppRunner(app)
    await runner.setup()
    listener = socket.create_server(("127.0.0.1", 0))
    await web.SockSite(runner, listener, ssl_context=tls).start()
    print(listener.getsockname()[1], flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
