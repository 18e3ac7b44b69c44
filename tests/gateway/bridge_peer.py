# SPDX-License-Identifier: MIT
"""A client of the gateway's bridge requests over MQTT 5 (paho-mqtt).

  bridge_peer.py HOST PORT ask TOPIC PAYLOAD RESPONSE_TOPIC CORRELATION SECONDS
      publishes one request with the response topic and correlation data and
      prints the first answer as JSON: {"topic", "correlation", "payload"};
      {"timeout": true} when none came.
  bridge_peer.py HOST PORT flood TOPIC COUNT ANSWER_TOPIC SECONDS [RATE]
      publishes COUNT requests, RATE a second (default: as fast as the broker
      takes them), each with its number as transaction, then listens SECONDS
      more on ANSWER_TOPIC and prints {"sent", "answers", "ok", "errors",
      "rate_limited", "send_s"}.
"""
import json
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def connect(host, port, on_message):
    connected = threading.Event()
    client = mqtt.Client(client_id="", protocol=mqtt.MQTTv5)
    client.on_connect = lambda c, u, f, rc, p=None: connected.set()
    client.on_message = on_message
    client.connect(host, port, keepalive=30)
    client.loop_start()
    if not connected.wait(10):
        raise SystemExit("no connection to the broker")
    return client


def subscribe(client, topic):
    done = threading.Event()
    client.on_subscribe = lambda c, u, mid, codes, p=None: done.set()
    client.subscribe(topic, qos=1)
    if not done.wait(10):
        raise SystemExit("no subscription")


def ask(host, port, topic, payload, response_topic, correlation, seconds):
    answers = []
    got = threading.Event()

    def on_message(_client, _userdata, message):
        data = getattr(message.properties, "CorrelationData", None)
        answers.append({
            "topic": message.topic,
            "correlation": data.decode("utf-8", "replace") if data is not None else None,
            "payload": message.payload.decode("utf-8", "replace"),
        })
        got.set()

    client = connect(host, port, on_message)
    subscribe(client, response_topic)
    properties = Properties(PacketTypes.PUBLISH)
    properties.ResponseTopic = response_topic
    if correlation:
        properties.CorrelationData = correlation.encode()
    client.publish(topic, payload, qos=1, properties=properties).wait_for_publish()
    got.wait(seconds)
    client.loop_stop()
    client.disconnect()
    print(json.dumps(answers[0] if answers else {"timeout": True}))


def flood(host, port, topic, count, answer_topic, seconds, rate):
    tally = {"answers": 0, "ok": 0, "errors": 0, "rate_limited": 0}
    lock = threading.Lock()

    def on_message(_client, _userdata, message):
        answer = json.loads(message.payload)
        with lock:
            tally["answers"] += 1
            if answer.get("status") == "ok":
                tally["ok"] += 1
            else:
                tally["errors"] += 1
                if "rate limited" in answer.get("error", ""):
                    tally["rate_limited"] += 1

    client = connect(host, port, on_message)
    subscribe(client, answer_topic)
    start = time.monotonic()
    infos = []
    for n in range(count):
        if rate > 0:
            time.sleep(max(0.0, start + n / rate - time.monotonic()))
        infos.append(client.publish(topic, json.dumps({"transaction": n}), qos=0))
    for info in infos:
        info.wait_for_publish()
    send_s = time.monotonic() - start
    time.sleep(seconds)
    client.loop_stop()
    client.disconnect()
    with lock:
        print(json.dumps(dict(tally, sent=count, send_s=round(send_s, 3))))


def main():
    host, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    args = sys.argv[4:]
    if mode == "ask":
        ask(host, port, args[0], args[1], args[2], args[3], float(args[4]))
    elif mode == "flood":
        flood(host, port, args[0], int(args[1]), args[2], float(args[3]), float(args[4]) if len(args) > 4 else 0)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
