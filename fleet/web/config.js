window.kavroFleetConfig = { brokerPort: 9001, brokerPath: '/mqtt' };
