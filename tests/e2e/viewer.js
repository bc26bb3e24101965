// A small browser viewer of the host, loaded into a page of the host's own origin by
// page_driver.mjs. It speaks the signalling protocol over /ws with a WebCrypto device key,
// answers the offer, and keeps what it sees in window.orv for the test to ask about.
window.orv = (() => {
  const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, ok, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await ok();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  };

  const v = {
    keys: null,
    ws: null,
    msgs: [],
    pc: null,
    channels: {},
    streams: {},
    videos: {},
    pongs: [],
    times: {},
    t0: 0,
  };

  // The device key: a P-256 private key (PKCS#8, base64) and its public half as the host
  // stores it (base64 of the DER SubjectPublicKeyInfo). The test makes it so that the host can
  // trust the device from its first start.
  v.useKey = async (pkcs8, keyText) => {
    const der = Uint8Array.from(atob(pkcs8), (c) => c.charCodeAt(0));
    const privateKey = await crypto.subtle.importKey(
      'pkcs8', der, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
    v.keys = { privateKey };
    v.keyText = keyText;
    return true;
  };

  const mark = (name) => {
    if (!(name in v.times)) v.times[name] = Math.round(performance.now() - v.t0);
  };
  const next = (t, ms = 30000) =>
    until('message ' + t, () => {
      const i = v.msgs.findIndex((m) => m.t === t || m.t === 'error');
      if (i < 0) return null;
      const m = v.msgs.splice(i, 1)[0];
      if (m.t === 'error' && t !== 'error') throw new Error('host error: ' + m.error);
      return m;
    }, ms);

  // Signs in as a trusted device, answers the offer and returns hello and ready.
  v.connect = async (name) => {
    v.t0 = performance.now();
    // The application's page goes through its bridge (wsUrl), which signs for it.
    v.ws = new WebSocket(v.wsUrl || 'wss://' + location.host + '/ws');
    v.ws.onopen = () => mark('open');
    v.ws.onmessage = (e) => v.msgs.push(JSON.parse(e.data));
    v.ws.onclose = () => v.msgs.push({ t: 'closed' });
    const hello = await next('hello');
    if (v.keys) {
      const text = 'orvane-remote-auth:' + hello.host_id + ':' + hello.nonce;
      const sig = await crypto.subtle.sign(
        { name: 'ECDSA', hash: 'SHA-256' }, v.keys.privateKey, new TextEncoder().encode(text));
      v.ws.send(JSON.stringify({ t: 'auth', key: v.keyText, sig: b64(sig), name }));
    } else {
      v.ws.send(JSON.stringify({ t: 'auth', name }));
    }
    const ready = await next('ready');
    mark('ready');
    const offer = await next('offer');
    mark('offer');

    const pc = peer();
    await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    // The host takes no trickled candidates: the answer carries them all.
    await until('candidates', () => pc.iceGatheringState === 'complete', 10000).catch(() => {});
    v.ws.send(JSON.stringify({ t: 'answer', sdp: pc.localDescription.sdp }));
    await v.connected();
    return { hello, ready };
  };

  // The peer connection of a session, keeping its streams and channels.
  const peer = (config) => {
    const pc = new RTCPeerConnection(config);
    v.pc = pc;
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'connected') mark('connected');
    };
    pc.ontrack = (e) => {
      for (const s of e.streams) v.streams[s.id] = s;
    };
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      v.channels[ch.label] = ch;
      if (ch.label === 'ctl') {
        ch.onmessage = (m) => {
          const o = JSON.parse(m.data);
          if (o.t === 'pong') v.pongs.push({ raw: m.data, at: performance.now() });
        };
      }
    };
    return pc;
  };

  // Until the connection is up with its four channels open.
  v.connected = async () => {
    await until('connection', () => v.pc.connectionState === 'connected');
    await until('four channels', () =>
      ['ctl', 'input', 'mouse', 'pad'].every((l) => v.channels[l] && v.channels[l].readyState === 'open'));
    mark('channels');
    return true;
  };

  // A viewer whose signalling the test carries (a relayed call): answers the host's offer with
  // the given RTCPeerConnection configuration and returns the answer with its candidates.
  v.answer = async (offerSdp, config) => {
    v.t0 = performance.now();
    const pc = peer(config);
    await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await until('candidates', () => pc.iceGatheringState === 'complete', 10000).catch(() => {});
    return pc.localDescription.sdp;
  };

  // The candidate types of the selected pair.
  v.route = async () => {
    const st = await v.pc.getStats();
    const byId = new Map();
    st.forEach((r) => byId.set(r.id, r));
    let pair = null;
    st.forEach((r) => {
      if (r.type === 'transport' && r.selectedCandidatePairId) pair = byId.get(r.selectedCandidatePairId);
    });
    const local = pair && byId.get(pair.localCandidateId);
    const remote = pair && byId.get(pair.remoteCandidateId);
    return { local: local ? local.candidateType : '', remote: remote ? remote.candidateType : '' };
  };

  // What the channels were opened with, by label.
  v.channelInfo = () => {
    const out = {};
    for (const [l, ch] of Object.entries(v.channels)) {
      out[l] = { ordered: ch.ordered, maxRetransmits: ch.maxRetransmits, open: ch.readyState === 'open' };
    }
    return out;
  };

  v.send = (label, obj) => {
    v.channels[label].send(JSON.stringify(obj));
    // When each subscription was asked for, to set the first frames against.
    if (obj.t === 'sub') mark('sub ' + obj.mons.join(','));
    return true;
  };
  v.sendAll = (label, list) => list.map((obj) => v.send(label, obj)).length;

  // Shows a stream in a video element (made once) and reads the colour of one point of its
  // latest decoded picture, with the picture's size and how many frames it decoded.
  v.sample = async (id, fx = 0.5, fy = 0.5) => {
    let el = v.videos[id];
    if (!el) {
      const s = await until('stream ' + id, () => v.streams[id], 10000);
      el = document.createElement('video');
      el.muted = true;
      el.autoplay = true;
      el.playsInline = true;
      el.srcObject = s;
      el.frames = 0;
      const count = () => {
        el.frames++;
        if (el.frames === 1) mark('frame ' + id);
        el.requestVideoFrameCallback(count);
      };
      el.requestVideoFrameCallback(count);
      document.body.appendChild(el);
      el.play().catch(() => {});
      v.videos[id] = el;
    }
    if (!el.frames || !el.videoWidth) return { frames: 0 };
    const c = document.createElement('canvas');
    c.width = el.videoWidth;
    c.height = el.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(el, 0, 0);
    const px = g.getImageData(Math.floor(fx * (c.width - 1)), Math.floor(fy * (c.height - 1)), 1, 1).data;
    return { frames: el.frames, w: el.videoWidth, h: el.videoHeight, rgb: [px[0], px[1], px[2]] };
  };

  // The received sound so far, from the statistics of the inbound audio stream.
  // The sound is played as a page plays it: Chrome only measures the energy of what it renders.
  v.audio = async () => {
    if (!v.speaker && v.streams.audio) {
      v.speaker = new Audio();
      v.speaker.autoplay = true;
      v.speaker.srcObject = v.streams.audio;
      document.body.appendChild(v.speaker);
      v.speaker.play().catch(() => {});
    }
    const out = { packetsReceived: 0, totalAudioEnergy: 0, totalSamplesDuration: 0, bytesReceived: 0 };
    (await v.pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        out.packetsReceived += s.packetsReceived || 0;
        out.totalAudioEnergy += s.totalAudioEnergy || 0;
        out.bytesReceived += s.bytesReceived || 0;
        out.totalSamplesDuration += s.totalSamplesDuration || 0;
      }
    });
    return out;
  };

  // Sends ping with c and returns the pong text and the round trip in milliseconds.
  v.ping = async (c) => {
    const before = v.pongs.length;
    const sent = performance.now();
    v.send('ctl', { t: 'ping', c });
    const p = await until('pong', () => v.pongs[before], 10000);
    return { raw: p.raw, rtt: p.at - sent };
  };

  v.bye = async () => {
    v.ws.send(JSON.stringify({ t: 'bye' }));
    const m = await next('bye', 10000);
    return m;
  };

  return v;
})();
