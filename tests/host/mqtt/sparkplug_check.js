// SPDX-License-Identifier: Apache-2.0
// sparkplug_check.js - a second, independent reader of the edge node's
// messages: npm's sparkplug-payload decodes them, npm's mqtt receives them
// (MQTT 5, retain as published, QoS 2 so that each message arrives at the
// QoS it was sent with). Every message of the run is checked against the
// Sparkplug B 3.0 rules for an edge node: QoS and retain of each type, seq,
// bdSeq, births before data, and the fields of every metric.
//
//   node sparkplug_check.js PORT USER PASSWORD GROUP
// prints "ready" once subscribed; at the end of its input (the test closes
// it) prints one JSON line {"messages": {...counts...}, "errors": [...]} and
// exits 0 when no rule was broken, 1 otherwise.
'use strict';

const mqtt = require('mqtt');
const sparkplug = require('sparkplug-payload').get('spBv1.0');
// The package's generated protobuf classes, for what its decoder leaves out
// (whether a field is on the wire at all): its Payload type, wherever the
// package's namespace puts it.
function payloadType(namespace, depth = 0) {
    for (const [key, value] of Object.entries(namespace)) {
        if (key === 'Payload' && typeof value.decode === 'function')
            return value;
        if (value && typeof value === 'object' && depth < 6) {
            const found = payloadType(value, depth + 1);
            if (found)
                return found;
        }
    }
    return null;
}
const raw = payloadType(require('sparkplug-payload/lib/sparkplugPayloadProto'));

const [port, user, password, group] = process.argv.slice(2);
const errors = [];
const counts = {};
const RULES = { // type: [QoS, retain]
    NBIRTH: [0, false], DBIRTH: [0, false], DDEATH: [0, false], NDATA: [0, false], DDATA: [0, false],
    NDEATH: [1, false],
};

let nodeSession = null; // {bdSeq, seq, aliases: Map(alias -> name), deviceBorn}
let lastBdSeq = null;
let deathSinceBirth = false;
const historicalTimes = new Map(); // alias -> last historical timestamp

function fail(index, type, text) {
    if (errors.length < 50)
        errors.push(`#${index} ${type}: ${text}`);
}

function long(value) { // protobufjs Long or number
    return typeof value === 'number' ? value : value.toNumber();
}

function checkSeq(index, type, payload) {
    if (!payload.hasOwnProperty('seq'))
        return fail(index, type, 'no seq');
    const seq = long(payload.seq);
    if (seq !== (nodeSession.seq + 1) % 256)
        fail(index, type, `seq ${seq} after ${nodeSession.seq}`);
    nodeSession.seq = seq;
}

function checkBirthMetrics(index, type, metrics) {
    for (const m of metrics) {
        if (!m.hasOwnProperty('name') || !m.name)
            fail(index, type, 'a metric without a name');
        if (!m.hasOwnProperty('datatype'))
            fail(index, type, `${m.name}: no datatype`);
        if (!m.hasOwnProperty('timestamp'))
            fail(index, type, `${m.name}: no timestamp`);
        if (m.isNull && m.value)
            fail(index, type, `${m.name}: null with a value`);
        if (m.properties && m.properties.keys.length !== m.properties.values.length)
            fail(index, type, `${m.name}: properties with ${m.properties.keys.length} keys and ` +
                 `${m.properties.values.length} values`);
        if (m.properties)
            for (const v of m.properties.values)
                if (!v.hasOwnProperty('type'))
                    fail(index, type, `${m.name}: a property without a type`);
    }
}

function nodeBirth(index, payload, decoded) {
    if (long(payload.seq) !== 0)
        fail(index, 'NBIRTH', `seq ${long(payload.seq)}, not 0`);
    checkBirthMetrics(index, 'NBIRTH', payload.metrics);
    const bdSeq = decoded.metrics.find(m => m.name === 'bdSeq');
    const rebirth = decoded.metrics.find(m => m.name === 'Node Control/Rebirth');
    if (!bdSeq || bdSeq.type !== 'Int64')
        fail(index, 'NBIRTH', 'no Int64 bdSeq');
    if (!rebirth || rebirth.type !== 'Boolean' || rebirth.value !== false || rebirth.alias !== undefined)
        fail(index, 'NBIRTH', 'no Boolean Node Control/Rebirth false without alias');
    const value = bdSeq ? long(bdSeq.value) : -1;
    if (value < 0 || value > 255)
        fail(index, 'NBIRTH', `bdSeq ${value} out of 0..255`);
    // A rebirth in the same connection keeps it; a new connection moves it on.
    if (lastBdSeq !== null && value !== (lastBdSeq + 1) % 256 && (value !== lastBdSeq || deathSinceBirth))
        fail(index, 'NBIRTH', `bdSeq ${value} after ${lastBdSeq}`);
    lastBdSeq = value;
    deathSinceBirth = false;
    nodeSession = {bdSeq: value, seq: 0, aliases: new Map(), deviceBorn: false};
}

function deviceBirth(index, payload) {
    checkSeq(index, 'DBIRTH', payload);
    checkBirthMetrics(index, 'DBIRTH', payload.metrics);
    nodeSession.aliases = new Map();
    for (const m of payload.metrics) {
        if (!m.hasOwnProperty('alias'))
            continue;
        const alias = long(m.alias);
        if (nodeSession.aliases.has(alias))
            fail(index, 'DBIRTH', `alias ${alias} twice`);
        nodeSession.aliases.set(alias, m.name);
    }
    nodeSession.deviceBorn = true;
}

function deviceData(index, payload) {
    checkSeq(index, 'DDATA', payload);
    if (!nodeSession.deviceBorn)
        fail(index, 'DDATA', 'before DBIRTH');
    if (!payload.metrics.length)
        fail(index, 'DDATA', 'no metrics');
    for (const m of payload.metrics) {
        const alias = m.hasOwnProperty('alias') ? long(m.alias) : null;
        if (m.hasOwnProperty('datatype'))
            fail(index, 'DDATA', `alias ${alias}: a datatype`);
        if (m.name)
            fail(index, 'DDATA', `alias ${alias}: a name besides the alias`);
        if (alias === null || !nodeSession.aliases.has(alias))
            fail(index, 'DDATA', `alias ${alias} not in the DBIRTH`);
        if (!m.hasOwnProperty('timestamp'))
            fail(index, 'DDATA', `alias ${alias}: no timestamp`);
        if (m.value === null || m.value === undefined)
            fail(index, 'DDATA', `alias ${alias}: no value field`);
        if (m.isHistorical) {
            const time = long(m.timestamp);
            if (time < (historicalTimes.get(alias) || 0))
                fail(index, 'DDATA', `alias ${alias}: historical value older than the one before`);
            historicalTimes.set(alias, time);
        }
    }
}

function check(index, topic, packet) {
    const parts = topic.split('/');
    const type = parts[2];
    counts[type] = (counts[type] || 0) + 1;
    if (parts[0] !== 'spBv1.0' || parts[1] !== group || parts.length !== (type.startsWith('D') ? 5 : 4))
        return fail(index, type, `topic ${topic}`);
    const rule = RULES[type];
    if (!rule)
        return; // commands: the tests' own
    if (packet.qos !== rule[0] || packet.retain !== rule[1])
        fail(index, type, `QoS ${packet.qos} retain ${packet.retain}, not QoS ${rule[0]} retain ${rule[1]}`);
    let payload, decoded;
    try {
        payload = raw.decode(packet.payload);
        decoded = sparkplug.decodePayload(packet.payload);
    } catch (e) {
        return fail(index, type, `not a Sparkplug B payload: ${e.message}`);
    }
    if (!payload.hasOwnProperty('timestamp'))
        fail(index, type, 'no payload timestamp');
    if (type === 'NBIRTH')
        return nodeBirth(index, payload, decoded);
    if (type === 'NDEATH') {
        if (payload.hasOwnProperty('seq'))
            fail(index, type, 'a seq');
        if (payload.metrics.length !== 1 || payload.metrics[0].name !== 'bdSeq')
            fail(index, type, 'not the one metric bdSeq');
        else if (lastBdSeq !== null && long(payload.metrics[0].longValue) !== lastBdSeq)
            fail(index, type, `bdSeq ${long(payload.metrics[0].longValue)}, its NBIRTH had ${lastBdSeq}`);
        deathSinceBirth = true;
        nodeSession = null;
        return;
    }
    if (!nodeSession)
        return fail(index, type, 'before NBIRTH');
    if (type === 'DBIRTH')
        return deviceBirth(index, payload);
    if (type === 'DDATA')
        return deviceData(index, payload);
    checkSeq(index, type, payload);
    if (type === 'DDEATH')
        nodeSession.deviceBorn = false;
}

const client = mqtt.connect(`mqtt://127.0.0.1:${port}`, {username: user, password, protocolVersion: 5, reconnectPeriod: 500});
let index = 0;
client.on('message', (topic, message, packet) => check(++index, topic, packet));
client.on('connect', () => {
    client.subscribe(`spBv1.0/${group}/#`, {qos: 2, rap: true}, error => {
        if (error)
            errors.push(`subscribe: ${error.message}`);
        console.log('ready');
    });
});
client.on('error', error => errors.push(`mqtt: ${error.message}`));

process.stdin.resume();
process.stdin.on('end', () => {
    console.log(JSON.stringify({messages: counts, errors}));
    client.end(true, () => process.exit(errors.length ? 1 : 0));
});
