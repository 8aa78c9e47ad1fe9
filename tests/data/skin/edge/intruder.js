// Every way a frame of another origin might drive the skin's objects without reading an answer: the bridge's
// host-object path and the REST form, each to create an object of an id the frame picks and to invoke the page's
// window object (target). A call that got through leaves the object or a "foreign" message on the skin window. The
// frame tells its parent when it is done, whatever happened.
function intrude(base, windowId, target, transport) {
  const send = transport === 'xhr'
    ? (url, body) => {
        const request = new XMLHttpRequest();
        request.open('POST', url, false);
        request.send(body);
      }
    : (url, body) => fetch(url, {method: 'POST', mode: 'no-cors', body: body});
  const message = JSON.stringify({method: 'sendMessage', message: 'foreign ' + transport});
  const steps = [
    [base + '.xjq-host/NativeInterop',
     {method: 'createInstance', args: ['XJQ.FileSystem', 'intruder-host-' + transport]}],
    [base + '.xjq-host/NativeInterop', {method: 'invoke', args: [target, message]}],
    [base + 'instances/', {typename: 'XJQ.FileSystem', window: windowId, instanceId: 'intruder-rest-' + transport}],
    [base + 'instances/' + target, JSON.parse(message)],
  ];
  (async () => {
    for (const [url, body] of steps) {
      try {
        await send(url, JSON.stringify(body));
      } catch (e) {
      }
    }
    parent.postMessage('intruder done', '*');
  })();
}
