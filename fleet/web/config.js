// Where the page finds the broker when neither ?broker= nor the settings
// field names one: ws(s)://<the page's host>:brokerPort<brokerPath>.
window.kavroFleetConfig = { brokerPort: 9001, brokerPath: '/mqtt' };
