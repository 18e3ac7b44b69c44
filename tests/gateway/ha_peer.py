#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Home Assistant's side of MQTT discovery, as the gateway's tests need it.

An independent MQTT client (paho-mqtt) that reads the discovery configs the
way Home Assistant does and renders their templates with Jinja:

  ha_peer.py HOST PORT PREFIX HA_PREFIX check
      every config: valid JSON, its platform's required keys and no key the
      platform does not document, only topics the gateway publishes or
      subscribes to, and a value_template that gives the value of the
      retained reading on its state topic. Prints {"components": {...}}.
  ha_peer.py ... dump
      the retained configs: {"TOPIC": CONFIG, ...}
  ha_peer.py ... state UNIQUE_ID
      the entity as Home Assistant would show it: {"available": bool,
      "availability": {TOPIC: PAYLOAD}, "state": RENDERED}
  ha_peer.py ... command UNIQUE_ID PAYLOAD
      publishes PAYLOAD (a switch's "payload_on"/"payload_off" by that name)
      to the entity's command_topic and waits for its state topic to render
      it (for a switch, its state_on or state_off). Prints {"state": ...}.
  ha_peer.py ... birth
      publishes "online" on HA_PREFIX/status as Home Assistant does when it
      starts and prints {"configs": N, "again": M}: how many configs were
      retained and how many came again, live, after it.

Exit status 0, or 1 with the reasons on stdout.
"""

import json
import sys
import threading
import time

import jinja2
import paho.mqtt.client as mqtt
from paho.mqtt.client import topic_matches_sub

REQUIRED = {
    "sensor": {"state_topic"},
    "binary_sensor": {"state_topic"},
    "switch": {"command_topic"},
    "number": {"command_topic"},
}
COMMON = {
    "availability", "availability_mode", "availability_template", "availability_topic", "default_entity_id",
    "device", "enabled_by_default", "encoding", "entity_category", "icon", "json_attributes_template",
    "json_attributes_topic", "name", "object_id", "origin", "payload_available", "payload_not_available", "qos",
    "unique_id", "platform",
}
DOCUMENTED = {
    "sensor": COMMON | {"device_class", "expire_after", "force_update", "last_reset_value_template", "options",
                        "suggested_display_precision", "state_class", "state_topic", "unit_of_measurement",
                        "value_template"},
    "binary_sensor": COMMON | {"device_class", "expire_after", "force_update", "off_delay", "payload_off",
                               "payload_on", "state_topic", "value_template"},
    "switch": COMMON | {"command_template", "command_topic", "device_class", "optimistic", "payload_off",
                        "payload_on", "retain", "state_off", "state_on", "state_topic", "value_template"},
    "number": COMMON | {"command_template", "command_topic", "device_class", "max", "min", "mode", "optimistic",
                        "payload_reset", "retain", "state_topic", "step", "unit_of_measurement",
                        "value_template"},
}
# The device classes of each platform, as Home Assistant's documentation
# lists them (a sensor's or a number's for a numeric state).
NUMERIC_CLASSES = {
    "apparent_power", "aqi", "area", "atmospheric_pressure", "battery", "blood_glucose_concentration",
    "carbon_dioxide", "carbon_monoxide", "conductivity", "current", "data_rate", "data_size", "distance", "duration",
    "energy", "energy_distance", "energy_storage", "frequency", "gas", "humidity", "illuminance", "irradiance",
    "moisture", "monetary", "nitrogen_dioxide", "nitrogen_monoxide", "nitrous_oxide", "ozone", "ph", "pm1", "pm10",
    "pm25", "power_factor", "power", "precipitation", "precipitation_intensity", "pressure", "reactive_energy",
    "reactive_power", "signal_strength", "sound_pressure", "speed", "sulphur_dioxide", "temperature",
    "volatile_organic_compounds", "volatile_organic_compounds_parts", "voltage", "volume", "volume_flow_rate",
    "volume_storage", "water", "weight", "wind_direction", "wind_speed",
}
DEVICE_CLASSES = {
    "sensor": NUMERIC_CLASSES,
    "number": NUMERIC_CLASSES,
    "binary_sensor": {
        "battery", "battery_charging", "carbon_monoxide", "cold", "connectivity", "door", "garage_door", "gas",
        "heat", "light", "lock", "moisture", "motion", "moving", "occupancy", "opening", "plug", "power",
        "presence", "problem", "running", "safety", "smoke", "sound", "tamper", "update", "vibration", "window",
    },
    "switch": {"outlet", "switch"},
}
DEVICE_KEYS = {"configuration_url", "connections", "hw_version", "identifiers", "manufacturer", "model", "model_id",
               "name", "serial_number", "suggested_area", "sw_version", "via_device"}
ORIGIN_KEYS = {"name", "sw_version", "support_url"}
AVAILABILITY_KEYS = {"topic", "payload_available", "payload_not_available", "value_template"}

QUIET = 0.6  # seconds without a retained message: the retained burst is over
LONGEST = 10.0


class Peer:
    def __init__(self, host, port):
        self.lock = threading.Lock()
        self.messages = []  # (topic, payload text, retained)
        self.client = mqtt.Client()
        self.client.on_message = self._on_message
        self.client.connect(host, port, 30)
        self.client.loop_start()

    def _on_message(self, _client, _userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload.decode("utf-8", "replace"), bool(message.retain)))

    def taken(self):
        with self.lock:
            return list(self.messages)

    def retained(self, filters):
        """The retained messages of `filters` (deleted ones left out)."""
        for f in filters:
            self.client.subscribe(f, 1)
        deadline = time.monotonic() + LONGEST
        count, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = len(self.taken())
            if now != count:
                count, since = now, time.monotonic()
            elif time.monotonic() - since >= QUIET:
                break
        got = {}
        for topic, payload, retained in self.taken():
            if retained:
                got[topic] = payload
        return {t: p for t, p in got.items() if p != ""}

    def wait(self, ok, within=LONGEST):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if ok(self.taken()):
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def render(template, payload):
    """What Home Assistant's value_template gives for `payload`."""
    if template is None:
        return payload
    try:
        value_json = json.loads(payload)
    except ValueError:
        value_json = None
    return jinja2.Environment().from_string(template).render(value_json=value_json, value=payload).strip()


def expected_text(value):
    """A reading's value as a template renders it."""
    return str(value)


def load_configs(peer, ha_prefix):
    raw = peer.retained([ha_prefix + "/+/+/+/config"])
    configs, problems = {}, []
    for topic, payload in raw.items():
        try:
            configs[topic] = json.loads(payload)
        except ValueError as error:
            problems.append("%s: not JSON: %s" % (topic, error))
    return configs, problems


def check(peer, prefix, ha_prefix):
    configs, problems = load_configs(peer, ha_prefix)
    published = peer.retained([prefix + "/#"])
    subscribed = [prefix + "/+/+/aout/+/set", prefix + "/+/+/dout/+/set"]
    components = {}
    unique_ids = set()

    def known(topic):
        return topic in published or any(topic_matches_sub(s, topic) for s in subscribed)

    for topic, config in sorted(configs.items()):
        component = topic.split("/")[-4]
        components[component] = components.get(component, 0) + 1
        where = topic + ": "
        if component not in REQUIRED:
            problems.append(where + "not a platform the gateway announces")
            continue
        for key in REQUIRED[component] | {"unique_id", "device", "origin"}:
            if key not in config:
                problems.append(where + "no " + key)
        for key in set(config) - DOCUMENTED[component]:
            problems.append(where + "undocumented key " + key)
        if config.get("unique_id") in unique_ids:
            problems.append(where + "unique_id used twice")
        unique_ids.add(config.get("unique_id"))
        device = config.get("device", {})
        if not device.get("identifiers") or set(device) - DEVICE_KEYS:
            problems.append(where + "device without identifiers or with undocumented keys")
        if "name" not in config.get("origin", {}) or set(config.get("origin", {})) - ORIGIN_KEYS:
            problems.append(where + "origin without a name or with undocumented keys")
        for a in config.get("availability", []):
            if "topic" not in a or set(a) - AVAILABILITY_KEYS:
                problems.append(where + "availability entry without a topic or with undocumented keys")
            elif not known(a["topic"]):
                problems.append(where + "availability topic nobody publishes: " + a["topic"])
        if config.get("availability_mode", "latest") not in ("all", "any", "latest"):
            problems.append(where + "availability_mode " + str(config.get("availability_mode")))
        for key in ("state_topic", "command_topic"):
            if key in config and not known(config[key]):
                problems.append(where + key + " names a topic the gateway neither publishes nor reads: " + config[key])
        if "device_class" in config and config["device_class"] not in DEVICE_CLASSES[component]:
            problems.append("%sdevice_class %r is not one of %s's" % (where, config["device_class"], component))
        precision = config.get("suggested_display_precision")
        if precision is not None and (not isinstance(precision, int) or precision < 0):
            problems.append("%ssuggested_display_precision %r" % (where, precision))
        if component == "number":
            low, high, step = config.get("min", 1), config.get("max", 100), config.get("step", 1)
            if not (low <= high) or not (step >= 0.001):
                problems.append("%smin %r, max %r, step %r" % (where, low, high, step))
        state = config.get("state_topic")
        if state in published:
            payload = published[state]
            got = render(config.get("value_template"), payload)
            reading = json.loads(payload) if payload.startswith("{") else None
            if reading is not None and "value" in reading:
                if got != expected_text(reading["value"]):
                    problems.append("%s%r renders %r, not the value" % (where, payload, got))
                unit = config.get("unit_of_measurement")
                if unit != reading.get("unit", unit):
                    problems.append("%sunit %r, but the reading is in %r" % (where, unit, reading.get("unit")))
                if component in ("sensor", "number") and "unit_of_measurement" in config:
                    try:
                        float(got)
                    except ValueError:
                        problems.append("%s%r renders %r: a unit needs a number" % (where, payload, got))
                if component == "number" and not config.get("min", 1) <= reading["value"] <= config.get("max", 100):
                    problems.append("%s%r is outside min..max" % (where, payload))
            if component in ("binary_sensor", "switch"):
                on, off = (("payload_on", "payload_off") if component == "binary_sensor" else ("state_on", "state_off"))
                if got not in (config.get(on, "ON"), config.get(off, "OFF")):
                    problems.append("%s%r renders %r: neither %s nor %s" % (where, payload, got, on, off))
    return {"components": components, "configs": len(configs)}, problems


def find(configs, unique_id):
    for config in configs.values():
        if config.get("unique_id") == unique_id:
            return config
    return None


def state(peer, ha_prefix, unique_id):
    configs, problems = load_configs(peer, ha_prefix)
    config = find(configs, unique_id)
    if config is None:
        return None, problems + ["no config with unique_id " + unique_id]
    topics = [a["topic"] for a in config.get("availability", [])]
    topics += [config["state_topic"]] if "state_topic" in config else []
    retained = peer.retained(topics)
    availability = {t: retained.get(t) for t in topics[: len(config.get("availability", []))]}
    marks = [retained.get(a["topic"]) == a.get("payload_available", "online") for a in config.get("availability", [])]
    mode = config.get("availability_mode", "latest")
    available = all(marks) if mode == "all" else any(marks)
    shown = None
    if config.get("state_topic") in retained:
        shown = render(config.get("value_template"), retained[config["state_topic"]])
    return {"available": available, "availability": availability, "state": shown}, problems


def command(peer, ha_prefix, unique_id, payload):
    configs, problems = load_configs(peer, ha_prefix)
    config = find(configs, unique_id)
    if config is None:
        return None, problems + ["no config with unique_id " + unique_id]
    want = payload
    if payload in ("payload_on", "payload_off"):
        want = config.get("state_on" if payload == "payload_on" else "state_off", config.get(payload))
        payload = config.get(payload, "ON" if payload == "payload_on" else "OFF")
    state_topic = config["state_topic"]
    peer.client.subscribe(state_topic, 1)
    start = len(peer.taken())
    peer.client.publish(config["command_topic"], payload, qos=1)
    shown = []

    def arrived(messages):
        for topic, text, _ in messages[start:]:
            if topic == state_topic:
                shown.append(render(config.get("value_template"), text))
        return want in shown

    if not peer.wait(arrived):
        return None, problems + ["%s shows %r, not %r" % (state_topic, shown, want)]
    return {"state": want, "sent": payload}, problems


def birth(peer, ha_prefix):
    configs, problems = load_configs(peer, ha_prefix)
    start = len(peer.taken())
    peer.client.publish(ha_prefix + "/status", "online", qos=1)

    def again(messages):
        live = {t for t, p, r in messages[start:] if not r and t in configs and p != ""}
        return len(live) == len(configs)

    peer.wait(again)
    live = {t for t, p, r in peer.taken()[start:] if not r and t in configs and p != ""}
    return {"configs": len(configs), "again": len(live)}, problems


def main(argv):
    host, port, prefix, ha_prefix, mode = argv[1], int(argv[2]), argv[3], argv[4], argv[5]
    peer = Peer(host, port)
    try:
        if mode == "check":
            result, problems = check(peer, prefix, ha_prefix)
        elif mode == "dump":
            configs, problems = load_configs(peer, ha_prefix)
            result = configs
        elif mode == "state":
            result, problems = state(peer, ha_prefix, argv[6])
        elif mode == "command":
            result, problems = command(peer, ha_prefix, argv[6], argv[7])
        elif mode == "birth":
            result, problems = birth(peer, ha_prefix)
        else:
            result, problems = None, ["unknown mode " + mode]
    finally:
        peer.close()
    for problem in problems:
        print("problem: " + problem)
    print(json.dumps(result))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
