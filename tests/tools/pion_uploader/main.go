// An uploader on pion/webrtc, a WebRTC stack with DTLS and SCTP of its own,
// driven over standard input and output one JSON object per line, so that
// the end-to-end tests can show the node works with stock pion.
//
// Commands (stdin) carry an "id"; each is answered by one line
// {"reply": <op>, "id": <id>, ...}, with "error" when it failed. Commands run
// concurrently, except that sends on one channel keep their order.
//
//	{"op":"offer","channels":["c0",...],"setup":"active"}
//	    channels labelled zb-upload-v1, named as given; the offer after
//	    gathering. "setup" replaces pion's a=setup:actpass in the offer the
//	    node gets (pion takes its DTLS role from the answer alone).
//	{"op":"answer","sdp":"..."}
//	{"op":"channel","name":"c3","label":"zb-upload-v1"}  replies once open
//	{"op":"text","channel":"c0","text":"..."}
//	{"op":"bytes","channel":"c0","size":N}  one binary message of N zero bytes
//	{"op":"put","channel":"c0","chunk_id":"...","file":"...","sha256":"...","permit":"..."}
//	    "PUT" with or without the permit, then the file in 16 KiB messages,
//	    never more than 1 MiB queued; replies when the last byte is queued.
//	    "stop_after" bytes, when given, sends only that much.
//	{"op":"close_channel","channel":"c0"}
//	{"op":"close"}                        closes the peer connection
//
// Events (stdout): {"event":"state","state":...} for the connection,
// {"event":"open"|"close","channel":...} and
// {"event":"message","channel":...,"text":...} for text messages. The end
// of stdin closes the connection and exits.
package main

import (
	"bufio"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/webrtc/v3"
)

const (
	uploadLabel  = "zb-upload-v1"
	piece        = 16384
	queueLimit   = 1 << 20
	gatherWait   = 10 * time.Second
	openWait     = 30 * time.Second
	drainTimeout = 60 * time.Second
)

type command struct {
	ID        int64    `json:"id"`
	Op        string   `json:"op"`
	Channels  []string `json:"channels"`
	Setup     string   `json:"setup"`
	SDP       string   `json:"sdp"`
	Name      string   `json:"name"`
	Label     string   `json:"label"`
	Channel   string   `json:"channel"`
	Text      string   `json:"text"`
	ChunkID   string   `json:"chunk_id"`
	File      string   `json:"file"`
	SHA256    string   `json:"sha256"`
	Permit    string   `json:"permit"`
	StopAfter int64    `json:"stop_after"`
	Size      int      `json:"size"`
}

var outMu sync.Mutex

func emit(v map[string]interface{}) {
	line, _ := json.Marshal(v)
	outMu.Lock()
	defer outMu.Unlock()
	os.Stdout.Write(append(line, '\n'))
}

// channel is one data channel and what its sender waits on. sendMu keeps
// the messages of one command together and in order.
type channel struct {
	dc     *webrtc.DataChannel
	opened chan struct{}
	low    chan struct{}
	sendMu sync.Mutex
}

type uploader struct {
	pc *webrtc.PeerConnection
	mu sync.Mutex
	// guarded by mu
	channels map[string]*channel
}

func newUploader() (*uploader, error) {
	var se webrtc.SettingEngine
	// Nothing but the test namespace's own addresses: no multicast DNS.
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	api := webrtc.NewAPI(webrtc.WithSettingEngine(se))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		return nil, err
	}
	pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		emit(map[string]interface{}{"event": "state", "state": s.String()})
	})
	return &uploader{pc: pc, channels: map[string]*channel{}}, nil
}

func (u *uploader) addChannel(name, label string) (*channel, error) {
	u.mu.Lock()
	defer u.mu.Unlock()
	if _, ok := u.channels[name]; ok {
		return nil, fmt.Errorf("channel %q exists", name)
	}
	dc, err := u.pc.CreateDataChannel(label, nil)
	if err != nil {
		return nil, err
	}
	ch := &channel{dc: dc, opened: make(chan struct{}), low: make(chan struct{}, 1)}
	dc.SetBufferedAmountLowThreshold(queueLimit / 2)
	dc.OnBufferedAmountLow(func() {
		select {
		case ch.low <- struct{}{}:
		default:
		}
	})
	dc.OnOpen(func() {
		close(ch.opened)
		emit(map[string]interface{}{"event": "open", "channel": name})
	})
	dc.OnClose(func() { emit(map[string]interface{}{"event": "close", "channel": name}) })
	dc.OnMessage(func(m webrtc.DataChannelMessage) {
		if m.IsString {
			emit(map[string]interface{}{"event": "message", "channel": name, "text": string(m.Data)})
		}
	})
	u.channels[name] = ch
	return ch, nil
}

func (u *uploader) channel(name string) (*channel, error) {
	u.mu.Lock()
	defer u.mu.Unlock()
	ch, ok := u.channels[name]
	if !ok {
		return nil, fmt.Errorf("no channel %q", name)
	}
	return ch, nil
}

func (u *uploader) offer(names []string, setup string) (string, error) {
	for _, n := range names {
		if _, err := u.addChannel(n, uploadLabel); err != nil {
			return "", err
		}
	}
	offer, err := u.pc.CreateOffer(nil)
	if err != nil {
		return "", err
	}
	gathered := webrtc.GatheringCompletePromise(u.pc)
	if err := u.pc.SetLocalDescription(offer); err != nil {
		return "", err
	}
	select {
	case <-gathered:
	case <-time.After(gatherWait):
		return "", errors.New("gathering did not complete")
	}
	sdp := u.pc.LocalDescription().SDP
	if setup != "" {
		if !strings.Contains(sdp, "a=setup:actpass") {
			return "", errors.New("offer has no a=setup:actpass")
		}
		sdp = strings.ReplaceAll(sdp, "a=setup:actpass", "a=setup:"+setup)
	}
	return sdp, nil
}

// waitRoom blocks while more than queueLimit bytes wait on the channel.
func (ch *channel) waitRoom() error {
	deadline := time.After(drainTimeout)
	for ch.dc.BufferedAmount() > queueLimit {
		if ch.dc.ReadyState() != webrtc.DataChannelStateOpen {
			return errors.New("channel closed while sending")
		}
		select {
		case <-ch.low:
		case <-time.After(50 * time.Millisecond):
		case <-deadline:
			return errors.New("send queue did not drain")
		}
	}
	return nil
}

func (ch *channel) put(c command) (int64, error) {
	f, err := os.Open(c.File)
	if err != nil {
		return 0, err
	}
	defer f.Close()
	info, err := f.Stat()
	if err != nil {
		return 0, err
	}
	line := fmt.Sprintf("PUT %s %d", c.ChunkID, info.Size())
	if c.Permit != "" {
		line += " " + c.SHA256 + " " + c.Permit
	}
	ch.sendMu.Lock()
	defer ch.sendMu.Unlock()
	if err := ch.dc.SendText(line); err != nil {
		return 0, err
	}
	limit := info.Size()
	if c.StopAfter > 0 && c.StopAfter < limit {
		limit = c.StopAfter
	}
	buf := make([]byte, piece)
	var sent int64
	for sent < limit {
		n := int64(piece)
		if limit-sent < n {
			n = limit - sent
		}
		if _, err := io.ReadFull(f, buf[:n]); err != nil {
			return sent, err
		}
		if err := ch.waitRoom(); err != nil {
			return sent, err
		}
		if err := ch.dc.Send(buf[:n]); err != nil {
			return sent, err
		}
		sent += n
	}
	return sent, nil
}

func (u *uploader) run(c command) (map[string]interface{}, error) {
	reply := map[string]interface{}{}
	switch c.Op {
	case "offer":
		sdp, err := u.offer(c.Channels, c.Setup)
		if err != nil {
			return nil, err
		}
		reply["type"] = "offer"
		reply["sdp"] = sdp
	case "answer":
		return reply, u.pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: c.SDP})
	case "channel":
		label := c.Label
		if label == "" {
			label = uploadLabel
		}
		ch, err := u.addChannel(c.Name, label)
		if err != nil {
			return nil, err
		}
		select {
		case <-ch.opened:
		case <-time.After(openWait):
			return nil, errors.New("channel did not open")
		}
	case "text":
		ch, err := u.channel(c.Channel)
		if err != nil {
			return nil, err
		}
		ch.sendMu.Lock()
		defer ch.sendMu.Unlock()
		return reply, ch.dc.SendText(c.Text)
	case "bytes":
		ch, err := u.channel(c.Channel)
		if err != nil {
			return nil, err
		}
		ch.sendMu.Lock()
		defer ch.sendMu.Unlock()
		return reply, ch.dc.Send(make([]byte, c.Size))
	case "put":
		ch, err := u.channel(c.Channel)
		if err != nil {
			return nil, err
		}
		sent, err := ch.put(c)
		reply["sent"] = sent
		return reply, err
	case "close_channel":
		ch, err := u.channel(c.Channel)
		if err != nil {
			return nil, err
		}
		return reply, ch.dc.Close()
	case "close":
		return reply, u.pc.Close()
	default:
		return nil, fmt.Errorf("unknown op %q", c.Op)
	}
	return reply, nil
}

func main() {
	u, err := newUploader()
	if err != nil {
		fmt.Fprintln(os.Stderr, "pion_uploader:", err)
		os.Exit(1)
	}
	emit(map[string]interface{}{"event": "ready"})
	var running sync.WaitGroup
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		var c command
		if err := json.Unmarshal(in.Bytes(), &c); err != nil {
			emit(map[string]interface{}{"reply": "", "error": err.Error()})
			continue
		}
		running.Add(1)
		go func() {
			defer running.Done()
			reply, err := u.run(c)
			if reply == nil {
				reply = map[string]interface{}{}
			}
			reply["reply"] = c.Op
			reply["id"] = c.ID
			if err != nil {
				reply["error"] = err.Error()
			}
			emit(reply)
		}()
	}
	u.pc.Close()
	running.Wait()
}
