window.testPageScriptLoaded = true;
window.receivedEvents = [];
window.channelMessages = [];
